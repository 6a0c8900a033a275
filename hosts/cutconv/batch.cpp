// The batch runner and its helpers (see batch.h).
#include "hosts/cutconv/batch.h"
#include "hosts/cutconv/outputs.h"

#include <algorithm>
#include <atomic>
#include <errno.h>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <mutex>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

bool readPathList(const std::string &listFile, bool nulSeparated, std::vector<std::string> *paths,
                  std::string *error)
{
    FILE *list = listFile == "-" ? stdin : fopen(listFile.c_str(), "rb");
    if (list == nullptr) {
        *error = listFile + ": cannot open: " + strerror(errno);
        return false;
    }
    const int separator = nulSeparated ? '\0' : '\n';
    std::string path;
    int c;
    while ((c = fgetc(list)) != EOF) {
        if (c != separator) {
            path += static_cast<char>(c);
            continue;
        }
        if (!path.empty())
            paths->push_back(path);
        path.clear();
    }
    if (!path.empty())
        paths->push_back(path);
    const bool failed = ferror(list) != 0;
    if (failed)
        *error = listFile + ": cannot read: " + strerror(errno);
    if (list != stdin)
        fclose(list);
    return !failed;
}

std::string outputFor(const std::string &input, const std::string &folder, const char *extension)
{
    std::filesystem::path output = std::filesystem::path(input).replace_extension(extension);
    if (!folder.empty())
        output = std::filesystem::path(folder) / output.filename();
    return output.string();
}

namespace {

// Whether names in folder are compared without regard to case: a file made
// there in lower case is looked up in upper case.
bool ignoresCase(const std::string &folder)
{
    static std::mutex lock;
    static std::map<std::string, bool> known;
    std::lock_guard<std::mutex> hold(lock);
    const auto found = known.find(folder);
    if (found != known.end())
        return found->second;
    // The probe is a temporary like any output's, so that an interrupt
    // removes it too.
    PendingOutput probe;
    bool ignores = false;
    if (probe.reserveBeside(folder + "/probe", "")) {
        std::string upper = probe.temporary();
        const size_t name = upper.rfind('/') + 1;
        std::transform(upper.begin() + static_cast<long>(name), upper.end(),
                       upper.begin() + static_cast<long>(name),
                       [](unsigned char c) { return static_cast<char>(toupper(c)); });
        struct stat status;
        ignores = stat(upper.c_str(), &status) == 0;
        probe.release();
    }
    known[folder] = ignores;
    return ignores;
}

} // namespace

std::string collisionKey(const std::string &path)
{
    // The folder as the file system resolves it (symbolic links followed),
    // so that two names of one folder give one key; the name itself is
    // what a rename replaces, so it is taken as it is.
    std::error_code error;
    const std::filesystem::path absolute =
        std::filesystem::absolute(path, error).lexically_normal();
    std::filesystem::path resolved =
        std::filesystem::weakly_canonical(absolute.parent_path(), error);
    if (error)
        resolved = absolute.parent_path();
    const std::string folder = resolved.string();
    std::string key = (resolved / absolute.filename()).string();
    if (ignoresCase(folder.empty() ? "." : folder))
        std::transform(key.begin(), key.end(), key.begin(),
                       [](unsigned char c) { return static_cast<char>(tolower(c)); });
    return key;
}

BatchResult runBatch(size_t count, unsigned jobs, bool quiet,
                     const std::function<int(size_t)> &work)
{
    std::atomic<size_t> next{0}, done{0}, failed{0};
    const bool progress = !quiet && count > 1 && isatty(STDERR_FILENO);
    std::mutex progressLock;
    auto worker = [&] {
        for (size_t i; (i = next.fetch_add(1)) < count;) {
            if (work(i) != EXIT_OK)
                failed.fetch_add(1);
            const size_t finished = done.fetch_add(1) + 1;
            if (progress) {
                std::lock_guard<std::mutex> hold(progressLock);
                showProgress("files " + std::to_string(finished) + " of " + std::to_string(count));
            }
        }
    };
    const unsigned threads = static_cast<unsigned>(std::min<size_t>(std::max(jobs, 1u), count));
    if (threads <= 1) {
        worker();
    } else {
        // Workers leave SIGINT, SIGTERM and SIGHUP to this thread, whose
        // handler removes the temporary files.
        sigset_t interrupts, previous;
        sigemptyset(&interrupts);
        for (int signal : {SIGINT, SIGTERM, SIGHUP})
            sigaddset(&interrupts, signal);
        pthread_sigmask(SIG_BLOCK, &interrupts, &previous);
        // Fewer jobs than asked when the system will not start more (a
        // process limit): the batch goes on with those that started, or on
        // this thread alone, and says so once.
        std::vector<std::thread> pool;
        try {
            for (unsigned t = 0; t < threads; ++t)
                pool.emplace_back(worker);
        } catch (const std::system_error &) {
        }
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        if (pool.size() < threads && !quiet)
            fprintf(stderr, "cutconv: warning: only %zu of %u jobs could start\n",
                    std::max<size_t>(pool.size(), 1), threads);
        if (pool.empty())
            worker();
        for (std::thread &thread : pool)
            thread.join();
    }
    if (progress)
        showProgress("");
    return BatchResult{count, failed.load()};
}
