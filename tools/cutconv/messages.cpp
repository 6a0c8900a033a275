// What cutconv tells its user: the filter's result codes in words, errors
// and warnings naming their file, and the progress line of a large image.
#include "tools/cutconv/cutconv.h"

#include <stdio.h>
#include <unistd.h>

namespace {

// Every result code of the filter, as a load and as a save report it.
struct ResultText {
    int32_t code;
    const char *load;
    const char *save;
};

// Loading and saving share their wording except for RESULT_BAD_FORMAT and RESULT_OPEN_FAILED,
// whose causes differ by direction.
constexpr ResultText RESULT_TEXTS[] = {
    {RESULT_NO_MEMORY, "out of memory", "out of memory"},
    {RESULT_BAD_LINE, "damaged line record", "damaged line record"},
    {RESULT_BAD_FORMAT, "not a CUT file, or damaged",
     "the image cannot be stored as CUT (a row could not be read or is too long for a line "
     "record)"},
    {RESULT_OPEN_FAILED, "cannot open or create", "cannot open or create, or write in full"},
    {RESULT_BAD_DEPTH, "only 8-bit palette images can be saved",
     "only 8-bit palette images can be saved"},
};

// A code without a row in the table is still reported, by its number.
std::string describe(int32_t result, bool saving)
{
    for (const ResultText &text : RESULT_TEXTS)
        if (text.code == result)
            return saving ? text.save : text.load;
    return "stopped with code " + std::to_string(result);
}

} // namespace

std::string describeLoadResult(int32_t result)
{
    return describe(result, false);
}

std::string describeSaveResult(int32_t result)
{
    return describe(result, true);
}

// Prints even under --quiet, and returns the exit status so that a command can report and stop in
// one statement.
int fail(const std::string &file, const std::string &reason)
{
    fprintf(stderr, "cutconv: %s: %s\n", file.c_str(), reason.c_str());
    return EXIT_FILE_FAILED;
}

void warn(const Options &options, const std::string &file, const std::string &text)
{
    if (!options.quiet)
        fprintf(stderr, "cutconv: %s: warning: %s\n", file.c_str(), text.c_str());
}

// Whether to show progress is settled once, here. The width is widened before multiplying because
// 65536 x 65536 would wrap to 0 in 32 bits. An image of exactly 1000000 pixels stays silent.
Progress::Progress(const Options &options, const std::string &file, uint32_t width,
                   uint32_t height)
    : shown_(!options.quiet && isatty(STDERR_FILENO) &&
             static_cast<uint64_t>(width) * height > 1000000),
      file_(file), height_(height)
{
}

Progress::~Progress()
{
    // Ends the progress line so that later messages start on their own. 101 cannot come from row
    // while done stays within height_, so it means that no line was printed.
    if (shown_ && lastPercent_ != 101)
        fputc('\n', stderr);
}

void Progress::row(uint32_t done)
{
    if (!shown_ || height_ == 0)
        return;
    // The product needs 64 bits once done passes about 42.9 million. Division rounds down, so 999
    // of 1000 rows give 99.
    const uint32_t percent = static_cast<uint32_t>(uint64_t(done) * 100 / height_);
    // Limits output to one update per percent: with 5000 rows, the text changes every 50 rows.
    if (percent == lastPercent_)
        return;
    lastPercent_ = percent;
    fprintf(stderr, "\r%s: rows %u of %u (%u%%)", file_.c_str(), done, height_, percent);
    fflush(stderr);
}
