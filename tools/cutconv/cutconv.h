// cutconv: a command-line host of the CUT filter. It reaches the format only
// through fltInfo, fltLoad and fltSave, as the toolkit does, and uses libpng
// for PNG.
#ifndef CUTCONV_H
#define CUTCONV_H

#include "boundary/records.h"

#include <stdint.h>
#include <string>

constexpr int EXIT_OK = 0;
constexpr int EXIT_FILE_FAILED = 1;
constexpr int EXIT_USAGE = 2;

struct Options {
    bool force = false; // replace existing outputs
    bool quiet = false; // no progress, no warnings: only errors
};

int infoCommand(const std::string &path, const Options &options);
int toPngCommand(const std::string &input, const std::string &output, const Options &options);
int fromPngCommand(const std::string &input, const std::string &output, const Options &options);

// What a filter result means, in words, for a load or a save.
std::string describeLoadResult(int32_t result);
std::string describeSaveResult(int32_t result);

// "cutconv: FILE: REASON" on stderr; returns EXIT_FILE_FAILED.
int fail(const std::string &file, const std::string &reason);
void warn(const Options &options, const std::string &file, const std::string &text);

// A line on stderr, rewritten in place, for images of over a million pixels
// when stderr is a terminal and the user did not ask for quiet.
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
