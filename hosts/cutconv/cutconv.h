// cutconv: a command-line host of the CUT filter. It reaches the format only
// through fltInfo, fltLoad and fltSave, as the toolkit does, and uses libpng
// for PNG.
#ifndef CUTCONV_H
#define CUTCONV_H

#include "hosts/cutconv/png_writer.h"
#include <cutfilter/records.h>

#include <stdint.h>
#include <string>

constexpr int EXIT_OK = 0;
constexpr int EXIT_FILE_FAILED = 1;
constexpr int EXIT_USAGE = 2;

struct Options {
    bool force = false;       // replace existing outputs
    bool quiet = false;       // no progress, no warnings: only errors
    bool json = false;        // info and check: JSON Lines on stdout
    bool partial = false;     // to-png: keep the rows of a damaged file
    bool rowProgress = false; // a progress line of rows (one file at a time only)
    PngSettings png;          // to-png: level and compression threads a file
};

int infoCommand(const std::string &path, const Options &options);
int checkCommand(const std::string &path, const Options &options);
int toPngCommand(const std::string &input, const std::string &output, const Options &options);
int fromPngCommand(const std::string &input, const std::string &output, const Options &options);

// What a filter result means, in words, for a load or a save.
std::string describeLoadResult(int32_t result);
std::string describeSaveResult(int32_t result);

// "cutconv: FILE: REASON" on stderr; returns EXIT_FILE_FAILED. Every line
// cutconv prints goes out whole, so lines of files converted at once never
// mix.
int fail(const std::string &file, const std::string &reason);
// A whole line on stdout (the newline is added).
void report(const std::string &line);
// Flushes and closes stdout at exit: a report that could not be written in
// full (a full disk, a closed pipe) makes a successful run fail, with a
// message on stderr. Returns the exit status.
int finishStandardOutput(int status);
// A line on stderr that the next one replaces (a progress line); "" ends it.
void showProgress(const std::string &line);
void warn(const Options &options, const std::string &file, const std::string &text);

// A line on stderr, rewritten in place, for images of over a million pixels
// when stderr is a terminal, one file is converted and the user did not ask
// for quiet.
class Progress {
  public:
    Progress(const Options &options, const std::string &file, uint32_t width, uint32_t height);
    ~Progress();
    void row(uint32_t done);

  private:
    bool shown_;
    std::string file_;
    uint32_t height_;
    uint32_t lastPercent_ = 101;
};

#endif
