// cutconv: describes and checks CUT files and converts CUT+PAL to and from
// PNG, one file or many at a time.
#include "hosts/cutconv/batch.h"
#include "hosts/cutconv/cutconv.h"
#include "hosts/cutconv/cutfile.h"
#include "hosts/cutconv/outputs.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <new>
#include <sched.h>
#include <set>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <thread>
#include <vector>

namespace {

// The CPUs this process may run on (taskset, cgroup cpusets), which may be
// fewer than the machine has.
unsigned usableCpus()
{
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0)
        return static_cast<unsigned>(CPU_COUNT(&allowed));
    return std::max(1u, std::thread::hardware_concurrency());
}

// Tidies each folder (see tidyFolder) and says what was found.
void tidyFolders(const std::set<std::string> &folders, const Options &options,
                 bool removeTemporaries)
{
    for (const std::string &folder : folders) {
        const std::string shown = folder.empty() ? "." : folder;
        const FolderTidied tidied = tidyFolder(shown, removeTemporaries);
        for (const std::string &done : tidied.done)
            warn(options, shown, done);
        for (const std::string &unfinished : tidied.unfinished)
            warn(options, shown, unfinished);
        if (tidied.removed > 0)
            warn(options, shown,
                 "removed " + std::to_string(tidied.removed) +
                     " temporary files that an earlier cutconv run left when it ended");
        if (!tidied.kept.empty())
            warn(options, shown,
                 "kept " + tidied.kept +
                     ": an earlier cutconv run that ended had moved it aside, and "
                     "it may be the only copy of a previous file");
    }
}

// Conversions of a batch made durable together (see beginBatchPlacement).
constexpr size_t PLACEMENT_GROUP = 64;

const char USAGE[] =
    "Usage: cutconv info [--json] [-j N] FILE...\n"
    "       cutconv check [--json] [-j N] FILE...\n"
    "       cutconv to-png [-f] [--partial] [-1..-9] [--threads N] [-d DIR] [-j N] FILE...\n"
    "       cutconv to-png [-f] [--partial] [-1..-9] [--threads N] INPUT.cut OUTPUT.png\n"
    "       cutconv from-png [-f] [-d DIR] [-j N] FILE...\n"
    "       cutconv from-png [-f] INPUT.png OUTPUT.cut\n"
    "       cutconv --help | --version\n"
    "\n"
    "Describes and checks Dr. Halo CUT images and converts them, with their PAL\n"
    "palette files, to and from PNG.\n"
    "\n"
    "Commands:\n"
    "  info      print each file's width, height, bits per pixel and the PAL\n"
    "            file a load would use\n"
    "  check     load every row of each file and report it ok, or the row at\n"
    "            which it is damaged and why\n"
    "  to-png    write an indexed PNG with the image's pixels and colours,\n"
    "            named like the input with the extension .png\n"
    "  from-png  write a CUT file and its PAL file from a PNG that CUT holds\n"
    "            exactly (indexed; greyscale of 8 bits or fewer; or at most\n"
    "            256 opaque colours), named like the input with .cut\n"
    "With two files and no -d, the second is the output when it ends in .png\n"
    "(to-png) or .cut (from-png). The FILE - reads the list from stdin.\n"
    "\n"
    "Options:\n"
    "  -f, --force           replace existing output files\n"
    "  -d, --output-dir DIR  write the outputs into DIR\n"
    "  -j, --jobs N          convert N files at once (default: one per CPU)\n"
    "  --files-from FILE     read the inputs from FILE (- for stdin), one a line\n"
    "  -0, --null            the paths of the list end with NUL bytes\n"
    "  --json                info and check: a JSON object per file per line\n"
    "  --partial             to-png: of a damaged file, write the rows that\n"
    "                        decoded and index 0 below them (still exit 1)\n"
    "  -1 ... -9, --level N  to-png: compression, 1 fastest to 9 smallest\n"
    "                        (default 6)\n"
    "  --threads N           to-png: compress each file on N threads (default:\n"
    "                        the CPUs that -j leaves free, at least 1)\n"
    "  --sync-each           make each output durable on its own, not a batch's\n"
    "                        64 at a time\n"
    "  -q, --quiet           no progress, no warnings and no summary, only errors\n"
    "  -h, --help            show this help\n"
    "  --version             show the version\n"
    "\n"
    "Exit status: 0 success, 1 a file failed, 2 a usage error.\n";

int usageError(const std::string &message)
{
    fprintf(stderr, "cutconv: %s\nTry 'cutconv --help' for more information.\n", message.c_str());
    return EXIT_USAGE;
}

// A command that runs out of memory fails for its file alone; its outputs
// are removed as its stack unwinds.
template <typename Command> int failingOnNoMemory(const std::string &file, Command command)
{
    try {
        return command();
    } catch (const std::bad_alloc &) {
        return fail(file, describeLoadResult(RESULT_NO_MEMORY));
    }
}

bool endsWith(const std::string &name, const char *extension)
{
    const size_t length = strlen(extension);
    return name.size() >= length && strcasecmp(name.c_str() + name.size() - length, extension) == 0;
}

struct Arguments {
    Options options;
    std::string command;
    std::vector<std::string> files;
    std::string outputDir;
    unsigned jobs = 0;
    unsigned threads = 0;
    bool levelGiven = false;
    bool syncEach = false;
    std::vector<std::string> lists; // --files-from, or "-"
    bool nulSeparated = false;
};

// Parses the command line; returns EXIT_OK, or the status to exit with.
int parse(int argc, char **argv, Arguments *parsed)
{
    std::vector<std::string> words;
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        auto value = [&](const char *name, std::string *into) {
            if (i + 1 >= argc)
                return false;
            *into = argv[++i];
            (void)name;
            return true;
        };
        std::string text;
        if (optionsEnded || argument.empty() || argument[0] != '-') {
            words.push_back(argument);
        } else if (argument == "-") {
            parsed->lists.push_back("-");
        } else if (argument == "--") {
            optionsEnded = true;
        } else if (argument == "-h" || argument == "--help") {
            fputs(USAGE, stdout);
            return EXIT_OK + 100;
        } else if (argument == "--version") {
            printf("cutconv %s\n", CUTFILTER_VERSION);
            return EXIT_OK + 100;
        } else if (argument == "-f" || argument == "--force") {
            parsed->options.force = true;
        } else if (argument == "-q" || argument == "--quiet") {
            parsed->options.quiet = true;
        } else if (argument == "--json") {
            parsed->options.json = true;
        } else if (argument == "--partial") {
            parsed->options.partial = true;
        } else if (argument == "-0" || argument == "--null") {
            parsed->nulSeparated = true;
        } else if (argument == "-d" || argument == "--output-dir") {
            if (!value("-d", &parsed->outputDir) || parsed->outputDir.empty())
                return usageError(argument + " needs a folder");
        } else if (argument == "--files-from") {
            if (!value("--files-from", &text))
                return usageError("--files-from needs a FILE");
            parsed->lists.push_back(text);
        } else if (argument.size() == 2 && argument[1] >= '1' && argument[1] <= '9') {
            parsed->options.png.level = argument[1] - '0';
            parsed->levelGiven = true;
        } else if (argument == "--level") {
            if (!value("--level", &text) || text.size() != 1 || text[0] < '1' || text[0] > '9')
                return usageError("--level needs a number from 1 to 9");
            parsed->options.png.level = text[0] - '0';
            parsed->levelGiven = true;
        } else if (argument == "--threads") {
            char *end = nullptr;
            if (!value("--threads", &text) ||
                (parsed->threads = static_cast<unsigned>(strtoul(text.c_str(), &end, 10))) == 0 ||
                *end != '\0' || parsed->threads > 1024)
                return usageError("--threads needs a number from 1 to 1024");
        } else if (argument == "--sync-each") {
            parsed->syncEach = true;
        } else if (argument == "--one-stream") {
            // For the benchmarks: zlib in one stream on one thread.
            parsed->options.png.method = PngSettings::Method::OneStream;
        } else if (argument == "-j" || argument == "--jobs") {
            char *end = nullptr;
            if (!value("-j", &text) ||
                (parsed->jobs = static_cast<unsigned>(strtoul(text.c_str(), &end, 10))) == 0 ||
                *end != '\0' || parsed->jobs > 1024)
                return usageError(argument + " needs a number of files from 1 to 1024");
        } else {
            return usageError("unknown option '" + argument + "'");
        }
    }
    if (words.empty())
        return usageError("no command given");
    parsed->command = words[0];
    parsed->files.assign(words.begin() + 1, words.end());
    return EXIT_OK;
}

struct Job {
    std::string input, output;
};

// The conversions to run, each output named and checked against the others
// (a CUT output's PAL file too). Inputs whose outputs collide are refused,
// the later one of each pair.
std::vector<Job> planConversions(const Arguments &arguments, bool toPng, bool twoArgumentForm,
                                 size_t *refused)
{
    std::vector<Job> jobs;
    std::map<std::string, std::string> taken; // collision key -> the input that takes it
    const char *extension = toPng ? ".png" : ".cut";
    for (size_t i = 0; i < arguments.files.size(); ++i) {
        if (twoArgumentForm && i == 1)
            break;
        const std::string &input = arguments.files[i];
        const std::string output =
            twoArgumentForm ? arguments.files[1] : outputFor(input, arguments.outputDir, extension);
        std::vector<std::string> targets = {output};
        if (!toPng) {
            const std::string pal = palettePathOf(output);
            if (!pal.empty())
                targets.push_back(pal);
        }
        std::string clash;
        for (const std::string &target : targets) {
            const auto found = taken.find(collisionKey(target));
            if (found == taken.end())
                continue;
            clash = sameFile(input, found->second)
                        ? "it is the same file as " + found->second + ", named twice"
                        : "its output would be " + target + ", which " + found->second +
                              " also converts to";
        }
        if (!clash.empty()) {
            fail(input, "not converted: " + clash);
            ++*refused;
            continue;
        }
        for (const std::string &target : targets)
            taken[collisionKey(target)] = input;
        jobs.push_back(Job{input, output});
    }
    return jobs;
}

void summarise(const Options &options, const char *done, size_t files, size_t failed)
{
    if (options.quiet || files < 2)
        return;
    std::string line = std::string(done) + " " + std::to_string(files - failed) + " of " +
                       std::to_string(files) + " files";
    if (failed != 0)
        line += "; " + std::to_string(failed) + " failed";
    fprintf(stderr, "cutconv: %s\n", line.c_str());
}

int run(int argc, char **argv)
{
    Arguments arguments;
    const int parsed = parse(argc, argv, &arguments);
    if (parsed != EXIT_OK)
        return parsed == EXIT_OK + 100 ? EXIT_OK : parsed;
    for (const std::string &list : arguments.lists) {
        std::string error;
        if (!readPathList(list, arguments.nulSeparated, &arguments.files, &error))
            return usageError(error);
    }
    const std::string &command = arguments.command;
    Options &options = arguments.options;
    const unsigned jobs = arguments.jobs != 0 ? arguments.jobs : usableCpus();
    // Every conversion holds at most three temporaries (a CUT file, its PAL
    // file and the journal of their placement) until it is placed. At once a
    // run holds: one conversion a worker
    // being made; the group being made durable, and the next one the
    // workers fill meanwhile, each of PLACEMENT_GROUP conversions and up to
    // one more a worker (those that add theirs while a group is flushed);
    // and the one folder that planning probes.
    removeTemporariesOnInterrupt(3 * (2 * PLACEMENT_GROUP + 3 * jobs) + 1);
    const bool conversion = command == "to-png" || command == "from-png";
    if (command != "info" && command != "check" && !conversion)
        return usageError("unknown command '" + command + "'");
    if (arguments.files.empty())
        return usageError(command + " needs at least one FILE");
    if (!conversion && !arguments.outputDir.empty())
        return usageError(command + " writes no files: -d does not apply");
    if (options.partial && command != "to-png")
        return usageError("--partial applies to to-png only");
    if ((arguments.levelGiven || arguments.threads != 0) && command != "to-png")
        return usageError("the compression options apply to to-png only");
#if !CUTCONV_JSON
    if (options.json)
        return usageError("this cutconv was built without JSON support (it needs nlohmann-json, "
                          "Debian's nlohmann-json3-dev)");
#endif

    // A picture whose placement a run that ended left half done is finished
    // (or undone) before it is read.
    std::set<std::string> inputFolders;
    if (command != "from-png")
        for (const std::string &file : arguments.files)
            inputFolders.insert(std::filesystem::path(file).parent_path().string());
    tidyFolders(inputFolders, options, false);

    if (!conversion) {
        const bool check = command == "check";
        // Lines of info come out in the order of the files, one file at a
        // time, unless -j asks otherwise; check takes one file per CPU.
        const BatchResult result = runBatch(
            arguments.files.size(), check || arguments.jobs != 0 ? jobs : 1,
            options.quiet || !check, [&](size_t i) {
                const std::string &file = arguments.files[i];
                return failingOnNoMemory(file, [&] {
                    return check ? checkCommand(file, options) : infoCommand(file, options);
                });
            });
        if (check && !options.quiet && result.files > 1)
            fprintf(stderr, "cutconv: checked %zu files; %zu %s\n", result.files, result.failed,
                    result.failed == 1 ? "is damaged or unreadable" : "are damaged or unreadable");
        return result.failed == 0 ? EXIT_OK : EXIT_FILE_FAILED;
    }

    const bool toPng = command == "to-png";
    const char *extension = toPng ? ".png" : ".cut";
    const bool twoArgumentForm =
        arguments.files.size() == 2 && arguments.outputDir.empty() && arguments.lists.empty();
    if (twoArgumentForm && !endsWith(arguments.files[1], extension))
        return usageError("'" + arguments.files[1] + "' does not end in " + extension +
                          ": to convert both files, name an output folder with -d (for example "
                          "-d .)");
    if (!arguments.outputDir.empty() && !std::filesystem::is_directory(arguments.outputDir))
        return usageError(arguments.outputDir + " is not a folder");
    size_t refused = 0;
    const std::vector<Job> planned = planConversions(arguments, toPng, twoArgumentForm, &refused);
    options.rowProgress = planned.size() == 1 && refused == 0;
    quietPlacement(options.quiet);
    // What a run which has ended (killed, crashed) left in the folders this
    // one writes to goes first; a live run's is never touched.
    std::set<std::string> folders;
    for (const Job &job : planned)
        folders.insert(std::filesystem::path(job.output).parent_path().string());
    tidyFolders(folders, options, true);
    // The CPUs that the files converted at once leave free compress stripes.
    const size_t atOnce = std::max<size_t>(1, std::min<size_t>(jobs, planned.size()));
    options.png.threads = arguments.threads != 0
                              ? arguments.threads
                              : std::max(1u, static_cast<unsigned>(usableCpus() / atOnce));
    if (planned.size() > 1 && !arguments.syncEach)
        beginBatchPlacement(PLACEMENT_GROUP);
    const BatchResult result = runBatch(planned.size(), jobs, options.quiet, [&](size_t i) {
        const Job &job = planned[i];
        return failingOnNoMemory(job.input, [&] {
            return toPng ? toPngCommand(job.input, job.output, options)
                         : fromPngCommand(job.input, job.output, options);
        });
    });
    const size_t failed = result.failed + refused + finishBatchPlacement();
    summarise(options, "converted", planned.size() + refused, failed);
    return failed == 0 ? EXIT_OK : EXIT_FILE_FAILED;
}

} // namespace

int main(int argc, char **argv)
{
    // A closed pipe (SIGPIPE) or the file size limit (SIGXFSZ) would end the
    // process with outputs half written; ignored, the write fails instead
    // (EPIPE, EFBIG), and that file fails as on any write error, leaving
    // nothing behind.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
    return finishStandardOutput(run(argc, argv));
}
