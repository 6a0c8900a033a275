// cutconv: describes CUT files and converts CUT+PAL to and from PNG.
#include "tools/cutconv/cutconv.h"
#include "tools/cutconv/outputs.h"

#include <filesystem>
#include <new>
#include <stdio.h>
#include <string.h>
#include <vector>

namespace {

const char USAGE[] =
    "Usage: cutconv info FILE...\n"
    "       cutconv to-png [-f] INPUT.cut [OUTPUT.png]\n"
    "       cutconv from-png [-f] INPUT.png [OUTPUT.cut]\n"
    "       cutconv --help | --version\n"
    "\n"
    "Describes Dr. Halo CUT images and converts them, with their PAL palette\n"
    "files, to and from PNG.\n"
    "\n"
    "Commands:\n"
    "  info      print each file's width, height, bits per pixel and the PAL\n"
    "            file a load would use\n"
    "  to-png    write an indexed PNG with the image's pixels and colours;\n"
    "            OUTPUT defaults to INPUT with the extension .png\n"
    "  from-png  write a CUT file and its PAL file from a PNG that CUT holds\n"
    "            exactly (indexed; greyscale of 8 bits or fewer; or at most\n"
    "            256 opaque colours); OUTPUT defaults to INPUT with .cut\n"
    "\n"
    "Options:\n"
    "  -f, --force   replace existing output files\n"
    "  -q, --quiet   no progress and no warnings, only errors\n"
    "  -h, --help    show this help\n"
    "  --version     show the version\n"
    "\n"
    "Exit status: 0 success, 1 a file failed, 2 a usage error.\n";

// A command that runs out of memory fails for its file alone; its outputs
// are removed as its stack unwinds.
template <typename Command>
int failingOnNoMemory(const std::string &file, Command command)
{
    try {
        return command();
    } catch (const std::bad_alloc &) {
        return fail(file, "out of memory");
    }
}

// Returns EXIT_USAGE so that callers can print the message and leave run in one return statement.
// The text goes to stderr, which keeps stdout for the help and version output.
int usageError(const std::string &message)
{
    fprintf(stderr, "cutconv: %s\nTry 'cutconv --help' for more information.\n", message.c_str());
    return EXIT_USAGE;
}

// Works on the text of the path alone and swaps only the last extension: "a/scan.old.cut" with
// ".png" gives "a/scan.old.png", and a name without an extension gets one appended.
std::string withExtension(const std::string &path, const char *extension)
{
    return std::filesystem::path(path).replace_extension(extension).string();
}

} // namespace

int run(int argc, char **argv);

int main(int argc, char **argv)
{
    // Has to come before run, so that it has been called before a command can create its first
    // temporary file.
    removeTemporariesOnInterrupt();
    return run(argc, argv);
}

// Reads the whole command line before acting on it, so options may stand before, between or after
// the file names. The first remaining word is the command. Help and version end the run as soon as
// they are met, but an unknown option further left is reported first.
int run(int argc, char **argv)
{
    Options options;
    std::vector<std::string> words;
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        // The empty check guards the look at argument[0]. A lone "-" counts as a word, and after
        // "--" so does a name such as "-x.cut".
        if (optionsEnded || argument.empty() || argument[0] != '-' || argument == "-") {
            words.push_back(argument);
        } else if (argument == "--") {
            optionsEnded = true;
        } else if (argument == "-h" || argument == "--help") {
            fputs(USAGE, stdout);
            return EXIT_OK;
        } else if (argument == "--version") {
            printf("cutconv %s\n", CUTFILTER_VERSION);
            return EXIT_OK;
        } else if (argument == "-f" || argument == "--force") {
            options.force = true;
        } else if (argument == "-q" || argument == "--quiet") {
            options.quiet = true;
        } else {
            // Options are compared whole, so joined short ones such as "-fq" end up here; they
            // must be given as "-f -q".
            return usageError("unknown option '" + argument + "'");
        }
    }
    // Must precede the lines below, which read words[0] and start a range one past begin().
    if (words.empty())
        return usageError("no command given");
    const std::string command = words[0];
    const std::vector<std::string> files(words.begin() + 1, words.end());
    if (command == "info") {
        if (files.empty())
            return usageError("info needs at least one FILE");
        // One failed file does not stop the rest: if the second of three fails, the third is still
        // described and the result is EXIT_FILE_FAILED.
        int status = EXIT_OK;
        for (const std::string &file : files)
            if (failingOnNoMemory(file, [&] { return infoCommand(file, options); }) != EXIT_OK)
                status = EXIT_FILE_FAILED;
        return status;
    }
    if (command == "to-png" || command == "from-png") {
        if (files.empty() || files.size() > 2)
            return usageError(command + " needs INPUT and at most one OUTPUT");
        const bool toPng = command == "to-png";
        // An OUTPUT given by the user is taken as it stands, with no extension added; otherwise
        // to-png turns "a.cut" into "a.png".
        const std::string output =
            files.size() == 2 ? files[1] : withExtension(files[0], toPng ? ".png" : ".cut");
        return failingOnNoMemory(files[0], [&] {
            return toPng ? toPngCommand(files[0], output, options)
                         : fromPngCommand(files[0], output, options);
        });
    }
    return usageError("unknown command '" + command + "'");
}
