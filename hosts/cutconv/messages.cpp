// What cutconv tells its user: the result codes in the host kit's words,
// errors and warnings naming their file, and the progress line of a large
// image.
#include "hosts/cutconv/cutconv.h"

#include <cutfilter/host.h>

#include <errno.h>
#include <mutex>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

std::string describeLoadResult(int32_t result)
{
    char text[256];
    cutkitResultText(result, 0, text, sizeof text);
    return text;
}

std::string describeSaveResult(int32_t result)
{
    char text[256];
    cutkitResultText(result, 1, text, sizeof text);
    return text;
}

namespace {

std::mutex outputLock;
std::string progressShown; // the progress line now on stderr, if any
int stdoutError = 0;       // the first failed write to stdout, kept for the exit

// Writes a whole line to stream, clearing a progress line first and showing
// it again after.
void writeLine(FILE *stream, const std::string &line)
{
    std::lock_guard<std::mutex> hold(outputLock);
    if (!progressShown.empty())
        fputs("\r\033[K", stderr);
    if ((fputs((line + "\n").c_str(), stream) == EOF || fflush(stream) != 0) && stream == stdout &&
        stdoutError == 0)
        stdoutError = errno != 0 ? errno : EIO;
    if (!progressShown.empty()) {
        fputs(progressShown.c_str(), stderr);
        fflush(stderr);
    }
}

} // namespace

int fail(const std::string &file, const std::string &reason)
{
    writeLine(stderr, "cutconv: " + file + ": " + reason);
    return EXIT_FILE_FAILED;
}

void report(const std::string &line)
{
    writeLine(stdout, line);
}

int finishStandardOutput(int status)
{
    std::lock_guard<std::mutex> hold(outputLock);
    if (fflush(stdout) != 0 && stdoutError == 0)
        stdoutError = errno;
    if (ferror(stdout) && stdoutError == 0)
        stdoutError = EIO;
    if (fclose(stdout) != 0 && stdoutError == 0)
        stdoutError = errno;
    if (stdoutError == 0)
        return status;
    fprintf(stderr, "cutconv: standard output: cannot write: %s\n", strerror(stdoutError));
    return status == EXIT_OK ? EXIT_FILE_FAILED : status;
}

void showProgress(const std::string &line)
{
    std::lock_guard<std::mutex> hold(outputLock);
    if (line.empty() && !progressShown.empty())
        fputc('\n', stderr);
    else if (!line.empty())
        fprintf(stderr, "\r%s", line.c_str());
    fflush(stderr);
    progressShown = line;
}

void warn(const Options &options, const std::string &file, const std::string &text)
{
    if (!options.quiet)
        writeLine(stderr, "cutconv: " + file + ": warning: " + text);
}

Progress::Progress(const Options &options, const std::string &file, uint32_t width, uint32_t height)
    : shown_(!options.quiet && options.rowProgress && isatty(STDERR_FILENO) &&
             static_cast<uint64_t>(width) * height > 1000000),
      file_(file), height_(height)
{
}

Progress::~Progress()
{
    if (shown_ && lastPercent_ != 101)
        showProgress("");
}

void Progress::row(uint32_t done)
{
    if (!shown_ || height_ == 0)
        return;
    const uint32_t percent = static_cast<uint32_t>(uint64_t(done) * 100 / height_);
    if (percent == lastPercent_)
        return;
    lastPercent_ = percent;
    showProgress(file_ + ": rows " + std::to_string(done) + " of " + std::to_string(height_) +
                 " (" + std::to_string(percent) + "%)");
}
