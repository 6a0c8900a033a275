// Temporary outputs and how they are put in place: made durable (fsync of
// the file, then of its folder once renamed; for a batch, syncfs once for a
// group of conversions, then each folder once), placed with rename(), which
// replaces a target atomically, or renameat2(RENAME_NOREPLACE), which never
// replaces one. A target that is being replaced keeps a hard link under a
// temporary name until every output of the conversion is in place, so that
// it can be put back if a later one fails. Interrupting signals remove the
// temporary files; making or removing one with its registration, and
// placing the outputs, are finished first, in whatever thread.
#include "hosts/cutconv/outputs.h"
#include "hosts/cutconv/cutconv.h"

#include <atomic>
#include <errno.h>
#include <fcntl.h>
#include <filesystem>
#include <limits.h>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The temporary files that exist now, for the signal handler: as many
// slots as the run can have temporaries at once, set up before the handler
// is installed and any thread starts. A slot is free (0), being filled (1),
// or holds a name (2); the handler reads only full slots and calls nothing
// but unlink. The states sit apart from the names, so that looking for a
// slot touches a few bytes, not every name. A name is freed only inside a
// change of the temporaries, when the handler does not read the slots.
int slotCount = 0;
std::atomic<int> *slotStates = nullptr;
char **slotPaths = nullptr;

constexpr int INTERRUPTS[] = {SIGINT, SIGTERM, SIGHUP};

// The slot that now holds the name, or -1 with errno set when it cannot be
// held: then the caller must not keep the file, which an interrupt would
// leave behind. Each output frees its own slot, so no thread reads a name
// that another may free.
int registerTemporary(const std::string &path)
{
    for (int slot = 0; slot < slotCount; ++slot) {
        int expected = 0;
        if (slotStates[slot].compare_exchange_strong(expected, 1)) {
            slotPaths[slot] = strdup(path.c_str());
            if (slotPaths[slot] == nullptr) {
                slotStates[slot].store(0);
                errno = ENOMEM;
                return -1;
            }
            slotStates[slot].store(2);
            return slot;
        }
    }
    errno = EMFILE;
    return -1;
}

void unregisterTemporary(int slot)
{
    if (slot < 0)
        return;
    slotStates[slot].store(1);
    free(slotPaths[slot]);
    slotPaths[slot] = nullptr;
    slotStates[slot].store(0);
}

// Changes under way that make or remove a temporary file together with its
// slot, or put outputs in place, and the interrupting signal that came
// during one. Such a change runs to its end, and the last one to end then
// does what the signal's handler would have done: a file made but not yet
// registered is never left behind, nor a target half replaced. Whoever
// removes the temporaries first closes the count (CLOSED), in one step with
// finding it at zero, so that no change starts while they are removed.
constexpr int CLOSED = -(1 << 30);
std::atomic<int> changesUnderWay{0};
std::atomic<int> interruptedBy{0};

bool closeChanges()
{
    int none = 0;
    return changesUnderWay.compare_exchange_strong(none, CLOSED);
}

// Removes every registered temporary, then ends the process by the signal's
// default action. Only async-signal-safe calls.
void removeTemporariesAndDie(int signal)
{
    // Other threads run on until the process ends, and one may be about to
    // open an output by its name: a save creates its file. With no file
    // descriptor allowed from now on, no open can make a file again once it
    // is removed.
    struct rlimit none = {0, 0};
    setrlimit(RLIMIT_NOFILE, &none);
    for (int slot = 0; slot < slotCount; ++slot)
        if (slotStates[slot].load() == 2)
            unlink(slotPaths[slot]);
    struct sigaction defaultAction = {};
    defaultAction.sa_handler = SIG_DFL;
    sigemptyset(&defaultAction.sa_mask);
    sigaction(signal, &defaultAction, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    raise(signal);
}

void onInterrupt(int signal)
{
    interruptedBy.store(signal);
    // With a change under way, the last one to end ends the process.
    if (closeChanges())
        removeTemporariesAndDie(signal);
}

// Holds the interrupting signals off for its lifetime.
class InterruptsHeld {
  public:
    InterruptsHeld()
    {
        sigset_t held;
        sigemptyset(&held);
        for (int signal : INTERRUPTS)
            sigaddset(&held, signal);
        pthread_sigmask(SIG_BLOCK, &held, &previous_);
    }
    ~InterruptsHeld() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

  private:
    sigset_t previous_;
};

// One change of the temporaries or the targets, done whole whatever signal
// comes: held off in this thread, deferred by the handler of any other.
class TemporariesChange {
  public:
    TemporariesChange()
    {
        // Closed: the temporaries are being removed now and the process is
        // ending; make nothing that would be missed. A signal that found
        // other changes under way leaves this one to run, since the last
        // change to end removes what it makes.
        if (changesUnderWay.fetch_add(1) < 0)
            removeTemporariesAndDie(interruptedBy.load());
    }
    ~TemporariesChange()
    {
        if (changesUnderWay.fetch_sub(1) == 1) {
            const int signal = interruptedBy.load();
            if (signal != 0 && closeChanges())
                removeTemporariesAndDie(signal);
        }
    }
    TemporariesChange(const TemporariesChange &) = delete;
    TemporariesChange &operator=(const TemporariesChange &) = delete;

  private:
    InterruptsHeld held_;
};

// The process's start, in clock ticks since the system started (the 22nd
// field of /proc/PID/stat), or "" when it cannot be read: with the process
// id it names a run, however the ids are reused.
std::string processStart(long pid)
{
    FILE *stat = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (stat == nullptr)
        return "";
    char line[1024];
    const size_t got = fread(line, 1, sizeof line - 1, stat);
    fclose(stat);
    line[got] = '\0';
    const char *after = strrchr(line, ')'); // the name may hold spaces
    if (after == nullptr)
        return "";
    unsigned long long start = 0;
    if (sscanf(after + 1,
               " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d "
               "%*d %llu",
               &start) != 1)
        return "";
    return std::to_string(start);
}

// Every temporary of this run starts with this: ".cutconv-PID-START-", so
// that a later run can tell a temporary left by a run that has ended.
const std::string &runPrefix()
{
    static const std::string prefix =
        ".cutconv-" + std::to_string(getpid()) + "-" + processStart(getpid()) + "-";
    return prefix;
}

std::string folderOf(const std::string &target)
{
    const std::filesystem::path folder = std::filesystem::path(target).parent_path();
    return folder.empty() ? "." : folder.string();
}

std::string systemError(int error)
{
    return strerror(error);
}

// rename() that never replaces an existing target.
bool renameNoReplace(const std::string &from, const std::string &to)
{
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    // File systems without RENAME_NOREPLACE: a hard link fails on an
    // existing target just the same.
    if (link(from.c_str(), to.c_str()) != 0)
        return false;
    unlink(from.c_str());
    return true;
}

// fsync of a file or folder by name; errno is set on failure.
bool syncPath(const std::string &path, int flags)
{
    const int fd = open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool synced = fsync(fd) == 0;
    const int error = errno;
    close(fd);
    errno = error;
    return synced;
}

// A folder's entries are made durable where the file system allows it.
bool quietWarnings = false;

// A folder that can be written but not read (mode 0333) cannot be opened to
// be synced: the files in it are synced, and their new names become durable
// when the system writes the folder. Said once a folder, as a warning.
void folderNotSynced(const std::string &folder)
{
    static std::mutex lock;
    static std::set<std::string> said;
    std::lock_guard<std::mutex> hold(lock);
    if (!said.insert(folder).second)
        return;
    Options options;
    options.quiet = quietWarnings;
    warn(options, folder,
         "cannot be read, so it could not be synced; the files in it are, and their new names "
         "will be when the system writes the folder");
}

bool syncFolder(const std::string &folder)
{
    if (syncPath(folder, O_RDONLY | O_DIRECTORY) || errno == EINVAL || errno == EROFS)
        return true;
    if (errno != EACCES)
        return false;
    folderNotSynced(folder);
    return true;
}

// The target's previous file, kept under a free temporary name while the
// new one takes its place.
struct KeptTarget {
    std::string keptAs; // empty: nothing was kept (the target did not exist)
    bool moved = false; // kept by renaming rather than by a hard link
};

bool keepAs(const std::string &target, const std::string &name, KeptTarget *kept,
            std::string *reason)
{
    if (link(target.c_str(), name.c_str()) == 0) {
        kept->keptAs = name;
        return true;
    }
    // File systems without hard links: move it aside instead.
    if (errno != EEXIST && rename(target.c_str(), name.c_str()) == 0) {
        kept->keptAs = name;
        kept->moved = true;
        return true;
    }
    const int error = errno;
    *reason = "cannot keep the previous file: " + systemError(error);
    errno = error;
    return false;
}

// Keeps the target's previous file, if it has one, under keptName, or under
// a free temporary name when keptName is empty.
bool keepTarget(const std::string &target, const std::string &keptName, KeptTarget *kept,
                std::string *reason)
{
    if (!pathExists(target))
        return true;
    if (!keptName.empty())
        return keepAs(target, keptName, kept, reason);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = folderOf(target) + "/" + runPrefix() + "XXXXXX.old";
        if (mkstemps(name.data(), 4) < 0) {
            *reason = "cannot keep the previous file: " + systemError(errno);
            return false;
        }
        unlink(name.c_str());
        if (keepAs(target, name, kept, reason))
            return true;
        if (errno != EEXIST)
            return false;
    }
    *reason = "cannot keep the previous file: no free temporary name";
    return false;
}

// Puts the kept file back in the target's place, or removes what we placed
// there when there was nothing before.
void restoreTarget(const std::string &target, const KeptTarget &kept, bool placed)
{
    if (!kept.keptAs.empty()) {
        if (placed || kept.moved)
            rename(kept.keptAs.c_str(), target.c_str());
        else
            unlink(kept.keptAs.c_str());
    } else if (placed) {
        unlink(target.c_str());
    }
}

// A pair of outputs (a picture and its PAL file) is placed with two
// renames, and a crash between them would leave the new PAL file beside
// the old picture. So before the first rename a journal is written beside
// the outputs, naming for each placement whether targets are replaced and
// each output's temporary and target; one journal serves all the
// placements of a batch's group in a folder. Previous files are kept under
// names made from the journal's (NAME.P.O.old: placement P, output O). A
// placement that has to be undone notes that first, with which targets had
// a previous file; one finished or undone after a crash is noted done. The
// journal is removed once every placement in it is over and the folder
// synced. A later run that finds the journal of a run that has ended
// finishes each placement in it, since every temporary still there is
// complete and durable, or undoes it where a target has been taken since.
//
// The journal's fields, each ended by a NUL: "cutconv placement"; for each
// placement "replace" or "keep", the number of outputs, then a temporary
// and a target an output (names in the journal's folder); then "end". Notes
// follow: "undo", the placement, and a '1' or '0' an output; "done" and the
// placement.
const char JOURNAL_SUFFIX[] = ".pair";

std::string keptName(const std::string &journal, size_t placement, size_t output)
{
    return journal.substr(0, journal.size() - strlen(JOURNAL_SUFFIX)) + "." +
           std::to_string(placement) + "." + std::to_string(output) + ".old";
}

std::string nameIn(const std::string &path)
{
    return std::filesystem::path(path).filename().string();
}

std::string field(const std::string &text)
{
    return text + '\0';
}

bool writeAll(const std::string &path, int flags, const std::string &bytes, bool sync)
{
    const int fd = open(path.c_str(), flags | O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool written = true;
    for (size_t done = 0; written && done < bytes.size();) {
        const ssize_t wrote = write(fd, bytes.data() + done, bytes.size() - done);
        written = wrote > 0 || (wrote < 0 && errno == EINTR);
        done += wrote > 0 ? static_cast<size_t>(wrote) : 0;
    }
    written = written && (!sync || fsync(fd) == 0);
    const int error = errno;
    close(fd);
    errno = error;
    return written;
}

// A placement as the journal gives it, or "" when its outputs are not all
// in one folder (they are then placed without a journal).
std::string journalEntry(const std::vector<PendingOutput *> &outputs, bool replace)
{
    const std::string folder = folderOf(outputs.front()->target());
    std::string bytes = field(replace ? "replace" : "keep") + field(std::to_string(outputs.size()));
    for (const PendingOutput *output : outputs) {
        if (folderOf(output->target()) != folder || folderOf(output->temporary()) != folder)
            return "";
        bytes += field(nameIn(output->temporary())) + field(nameIn(output->target()));
    }
    return bytes;
}

// Makes journal the journal of entries (journalEntry's), beside target,
// readable as its outputs are (mode as the temporary like's), so that
// whoever may finish them can, and with sync durable. False, with errno
// set, on failure.
bool writeJournal(PendingOutput *journal, const std::string &target, const std::string &like,
                  const std::string &entries, bool sync)
{
    if (!journal->reserveBeside(target, JOURNAL_SUFFIX))
        return false;
    struct stat status;
    if (stat(like.c_str(), &status) == 0)
        chmod(journal->temporary().c_str(), status.st_mode & 0666);
    if (writeAll(journal->temporary(), 0, field("cutconv placement") + entries + field("end"),
                 sync))
        return true;
    const int error = errno;
    journal->release();
    errno = error;
    return false;
}

// Notes in the journal that a placement is being undone, and which targets
// had a previous file then.
bool noteUndo(const std::string &journal, size_t placement, const std::string &hadPrevious)
{
    return writeAll(journal, O_APPEND,
                    field("undo") + field(std::to_string(placement)) + field(hadPrevious), true);
}

struct Placement {
    bool replace = false;
    std::vector<std::pair<std::string, std::string>> outputs; // temporary, target
    bool undo = false;
    std::string hadPrevious;
    bool done = false;
};

// False, with errno set (EINVAL: not a journal), when it cannot be read.
// *complete is false when the run ended while writing it, before any
// placement began.
bool readJournal(const std::string &path, std::vector<Placement> *placements, bool *complete)
{
    FILE *file = fopen(path.c_str(), "rb");
    if (file == nullptr)
        return false;
    std::string bytes(1 << 20, '\0');
    bytes.resize(fread(bytes.data(), 1, bytes.size(), file));
    fclose(file);
    errno = EINVAL;
    std::vector<std::string> fields;
    for (size_t start = 0, end; (end = bytes.find('\0', start)) != std::string::npos;
         start = end + 1)
        fields.push_back(bytes.substr(start, end - start));
    if (fields.empty() || fields[0] != "cutconv placement")
        return false;
    auto number = [&](size_t at, size_t below) {
        char *end = nullptr;
        const unsigned long value = strtoul(fields[at].c_str(), &end, 10);
        return !fields[at].empty() && *end == '\0' && value < below ? value : below;
    };
    size_t at = 1;
    *complete = false;
    while (at < fields.size() && !*complete) {
        if (fields[at] == "end") {
            *complete = true;
            ++at;
            break;
        }
        Placement placement;
        placement.replace = fields[at] == "replace";
        const size_t count = at + 1 < fields.size() ? number(at + 1, 64) : 64;
        if (count == 64 || at + 2 + 2 * count > fields.size())
            return true; // cut short while it was written
        for (size_t k = at + 2; k < at + 2 + 2 * count; ++k)
            // Names in the folder only: a journal never moves a file elsewhere.
            if (fields[k].empty() || fields[k].find('/') != std::string::npos || fields[k] == "." ||
                fields[k] == "..")
                return false;
        for (size_t k = at + 2; k < at + 2 + 2 * count; k += 2)
            placement.outputs.emplace_back(fields[k], fields[k + 1]);
        placements->push_back(placement);
        at += 2 + 2 * count;
    }
    for (; at + 1 < fields.size(); at += 2) {
        const size_t which = number(at + 1, placements->size());
        if (which == placements->size())
            break;
        Placement &placement = (*placements)[which];
        if (fields[at] == "done") {
            placement.done = true;
        } else if (fields[at] == "undo" && at + 2 < fields.size() &&
                   fields[at + 2].size() == placement.outputs.size()) {
            placement.undo = true;
            placement.hadPrevious = fields[at + 2];
            ++at;
        } else {
            break;
        }
    }
    return true;
}

// Finishes or undoes a placement of a run that ended, the placement-th in
// its journal. *said tells what was done, or on failure why not.
bool finishPlacement(const std::string &folder, const std::string &journalPath, size_t index,
                     Placement placement, std::string *said)
{
    const size_t count = placement.outputs.size();
    std::string names;
    for (size_t i = 0; i < count; ++i)
        names += (i == 0 ? "" : i + 1 == count ? " and " : ", ") + placement.outputs[i].second;
    auto temporary = [&](size_t i) { return folder + "/" + placement.outputs[i].first; };
    auto target = [&](size_t i) { return folder + "/" + placement.outputs[i].second; };
    auto kept = [&](size_t i) { return keptName(journalPath, index, i); };
    std::string why;
    if (!placement.undo) {
        // Forward: the outputs not yet renamed still have their temporaries.
        size_t i = 0;
        for (; i < count; ++i) {
            if (!pathExists(temporary(i)))
                continue;
            const bool moved = placement.replace
                                   ? rename(temporary(i).c_str(), target(i).c_str()) == 0
                                   : renameNoReplace(temporary(i), target(i));
            if (!moved && errno != EEXIST) {
                *said =
                    "cannot finish placing " + names +
                    ", which a cutconv run that ended had begun: " + placement.outputs[i].second +
                    ": " + systemError(errno) + "; " + journalPath + " is kept";
                return false;
            }
            if (!moved) { // a file taken since: the placement is undone
                why = placement.outputs[i].second + " exists now";
                break;
            }
        }
        if (i == count) {
            for (size_t k = 0; k < count; ++k)
                unlink(kept(k).c_str());
            *said = "finished placing " + names + ", which a cutconv run that ended had begun";
            return true;
        }
        for (size_t k = 0; k < count; ++k)
            placement.hadPrevious += pathExists(kept(k)) ? '1' : '0';
        if (!noteUndo(journalPath, index, placement.hadPrevious)) {
            *said = "cannot finish placing " + names + " (" + why +
                    "), which a cutconv run that ended had begun, nor note its undoing: " +
                    systemError(errno) + "; " + journalPath + " is kept";
            return false;
        }
    }
    // Back: each target placed gets its previous file again, or goes if it
    // had none; the previous file of one not placed stays its own.
    bool undone = true;
    for (size_t i = count; i-- > 0;) {
        const bool placed = !pathExists(temporary(i));
        const bool keeping = pathExists(kept(i));
        if (placed && placement.hadPrevious[i] == '1')
            undone &= !keeping || rename(kept(i).c_str(), target(i).c_str()) == 0;
        else if (placed)
            undone &= unlink(target(i).c_str()) == 0 || errno == ENOENT;
        else if (keeping && !pathExists(target(i)))
            undone &= rename(kept(i).c_str(), target(i).c_str()) == 0;
        else if (keeping)
            undone &= unlink(kept(i).c_str()) == 0;
        if (!placed)
            unlink(temporary(i).c_str());
    }
    if (!undone) {
        *said = "cannot undo the placement of " + names +
                " that a cutconv run that ended had begun: " + systemError(errno) + "; " +
                journalPath + " is kept";
        return false;
    }
    *said = "undid the placement of " + names + " that a cutconv run that ended had begun" +
            (why.empty() ? "" : " (" + why + ")") + "; they are as they were before it";
    return true;
}

// Finishes or undoes every placement in the journal of a run that ended,
// and removes it when all are over. Adds to *said what was done or why
// not; false when the journal is kept.
bool finishJournal(const std::string &folder, const std::string &journalName,
                   std::vector<std::string> *done, std::vector<std::string> *unfinished)
{
    const std::string journalPath = folder + "/" + journalName;
    std::vector<Placement> placements;
    bool complete = false;
    if (!readJournal(journalPath, &placements, &complete)) {
        unfinished->push_back("cannot read " + journalPath +
                              ", the journal of a placement that a cutconv run that ended had "
                              "begun: " +
                              (errno == EINVAL ? "not a journal" : systemError(errno)));
        return false;
    }
    bool over = true;
    for (size_t i = 0; complete && i < placements.size(); ++i) {
        if (placements[i].done)
            continue;
        std::string said;
        if (finishPlacement(folder, journalPath, i, placements[i], &said)) {
            done->push_back(said);
            // Done, so that a journal kept for another is not acted on twice.
            writeAll(journalPath, O_APPEND, field("done") + field(std::to_string(i)), false);
        } else {
            unfinished->push_back(said);
            over = false;
        }
    }
    if (!over)
        return false;
    syncFolder(folder);
    unlink(journalPath.c_str());
    return true;
}

// The run that a cutconv temporary's name names, if it has ended: its
// prefix ".cutconv-PID-START-", or "" for a name that is not one or a run
// that is still going.
std::string endedRun(const std::string &name)
{
    long pid = 0;
    char start[32] = "";
    int length = 0;
    // Another process of the same id is another run.
    if (sscanf(name.c_str(), ".cutconv-%ld-%31[0-9]-%n", &pid, start, &length) != 2 ||
        length == 0 || pid <= 0 || processStart(pid) == start)
        return "";
    return name.substr(0, static_cast<size_t>(length));
}

bool endsWith(const std::string &text, const std::string &end)
{
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

} // namespace

FolderTidied tidyFolder(const std::string &folder, bool removeTemporaries)
{
    FolderTidied tidied;
    std::vector<std::string> names;
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(".cutconv-", 0) == 0)
            names.push_back(name);
    }
    // Placements first: their temporaries may be what finishes them.
    std::set<std::string> unfinished; // runs whose files stay
    for (const std::string &name : names) {
        const std::string run = endedRun(name);
        if (run.empty() || !endsWith(name, JOURNAL_SUFFIX))
            continue;
        if (!finishJournal(folder, name, &tidied.done, &tidied.unfinished))
            unfinished.insert(run);
    }
    if (!removeTemporaries)
        return tidied;
    for (const std::string &name : names) {
        const std::string run = endedRun(name);
        if (run.empty() || unfinished.count(run) != 0)
            continue;
        const std::string path = folder + "/" + name;
        struct stat status;
        if (lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
            continue;
        // A previous file moved aside (no hard link) may be its only copy.
        if (endsWith(name, ".old") && status.st_nlink < 2) {
            tidied.kept += (tidied.kept.empty() ? "" : ", ") + path;
            continue;
        }
        if (unlink(path.c_str()) == 0)
            ++tidied.removed;
    }
    return tidied;
}

void removeTemporariesOnInterrupt(unsigned temporaries)
{
    slotStates = new std::atomic<int>[temporaries]();
    slotPaths = new char *[temporaries]();
    slotCount = static_cast<int>(temporaries);
    for (int signal : INTERRUPTS) {
        struct sigaction previous;
        if (sigaction(signal, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN)
            continue;
        struct sigaction action = {};
        action.sa_handler = onInterrupt;
        sigemptyset(&action.sa_mask);
        for (int other : INTERRUPTS)
            sigaddset(&action.sa_mask, other);
        sigaction(signal, &action, nullptr);
    }
}

PendingOutput::~PendingOutput()
{
    release();
}

void PendingOutput::release()
{
    TemporariesChange change;
    if (!temporary_.empty() && !placed_) {
        unlink(temporary_.c_str());
        unregisterTemporary(slot_);
        slot_ = -1;
    }
    temporary_.clear();
}

void PendingOutput::handOver(PendingOutput *to)
{
    to->temporary_ = temporary_;
    to->target_ = target_;
    to->slot_ = slot_;
    temporary_.clear();
    slot_ = -1;
}

bool PendingOutput::reserveBeside(const std::string &target, const std::string &suffix)
{
    std::string name = folderOf(target) + "/" + runPrefix() + "XXXXXX" + suffix;
    TemporariesChange change;
    const int fd = mkostemps(name.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
    if (fd < 0)
        return false;
    close(fd);
    return hold(name, target);
}

bool PendingOutput::reserveExactly(const std::string &temporary, const std::string &target)
{
    TemporariesChange change;
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0)
        return false;
    close(fd);
    return hold(temporary, target);
}

bool PendingOutput::hold(const std::string &temporary, const std::string &target)
{
    slot_ = registerTemporary(temporary);
    if (slot_ < 0) {
        const int error = errno;
        unlink(temporary.c_str());
        errno = error;
        return false;
    }
    temporary_ = temporary;
    target_ = target;
    return true;
}

// Places outputs whose temporaries are durable already, with the journal
// written for them (if any), in which they are the placement-th. With
// folders, the folders to sync are added there for the caller to sync, and
// the caller removes the journal then; without, they are synced here and
// the journal removed.
bool placeSynced(const std::vector<PendingOutput *> &outputs, bool replace, std::string *failedPath,
                 std::string *reason, std::vector<std::string> *folders, PendingOutput *journal,
                 size_t placement)
{
    TemporariesChange change;
    const std::string journalPath = journal != nullptr ? journal->temporary_ : "";
    std::vector<KeptTarget> kept(outputs.size());
    size_t keptCount = 0;
    for (; replace && keptCount < outputs.size(); ++keptCount) {
        if (!keepTarget(outputs[keptCount]->target_,
                        journalPath.empty() ? "" : keptName(journalPath, placement, keptCount),
                        &kept[keptCount], reason))
            break;
    }
    size_t placed = 0;
    if (!replace || keptCount == outputs.size()) {
        for (; placed < outputs.size(); ++placed) {
            PendingOutput *output = outputs[placed];
            const bool moved =
                replace ? rename(output->temporary_.c_str(), output->target_.c_str()) == 0
                        : renameNoReplace(output->temporary_, output->target_);
            if (!moved) {
                *reason = errno == EEXIST ? "already exists (use -f to replace it)"
                                          : "cannot create: " + systemError(errno);
                break;
            }
            output->placed_ = true;
            unregisterTemporary(output->slot_);
            output->slot_ = -1;
        }
    } else {
        placed = keptCount;
    }
    if (placed < outputs.size()) {
        *failedPath = outputs[placed]->target_;
        if (!journalPath.empty()) {
            std::string hadPrevious;
            for (const KeptTarget &previous : kept)
                hadPrevious += previous.keptAs.empty() ? '0' : '1';
            noteUndo(journalPath, placement, hadPrevious);
        }
        for (size_t i = outputs.size(); i-- > 0;) {
            const bool wasPlaced = outputs[i]->placed_;
            if (i < keptCount || wasPlaced)
                restoreTarget(outputs[i]->target_, kept[i], wasPlaced);
            if (wasPlaced) {
                outputs[i]->placed_ = false;
                outputs[i]->temporary_.clear();
            }
        }
        if (journal != nullptr && folders == nullptr)
            journal->release();
        return false;
    }
    // Every output is in place: the previous files go, all of them, before
    // any folder's sync can fail.
    for (const KeptTarget &previous : kept)
        if (!previous.keptAs.empty())
            unlink(previous.keptAs.c_str());
    if (folders != nullptr) {
        for (PendingOutput *output : outputs)
            folders->push_back(folderOf(output->target_));
        return true;
    }
    bool synced = true;
    for (PendingOutput *output : outputs) {
        if (!syncFolder(folderOf(output->target_)) && synced) {
            *failedPath = output->target_;
            *reason = "is in place, but its folder could not be synced: " + systemError(errno);
            synced = false;
        }
    }
    if (journal != nullptr)
        journal->release();
    return synced;
}

namespace {

// A conversion's outputs handed over to the batch.
struct Handed {
    std::vector<std::unique_ptr<PendingOutput>> outputs;
    bool replace = false;
};

std::mutex pendingLock, flushLock;
std::vector<std::unique_ptr<Handed>> pending;
size_t groupSize = 0; // 0: each conversion places its own outputs
std::atomic<size_t> placementFailures{0};

// Makes the temporaries of a group durable, with one syncfs per file system
// they are on. Returns, for each conversion, the error that kept any of its
// temporaries from being synced (0 when all were).
std::vector<int> syncFileSystems(const std::vector<std::unique_ptr<Handed>> &group)
{
    std::map<std::string, std::pair<dev_t, int>> folders; // device, or the stat error
    std::map<dev_t, int> synced;                          // device: the syncfs error
    for (const auto &handed : group)
        for (const auto &output : handed->outputs) {
            const std::string folder = folderOf(output->temporary());
            if (folders.count(folder) != 0)
                continue;
            struct stat status;
            const bool known = stat(folder.c_str(), &status) == 0;
            folders[folder] = {known ? status.st_dev : 0, known ? 0 : errno};
            if (known && synced.count(status.st_dev) == 0) {
                // A descriptor of the temporary, which is the run's own,
                // names its file system even in a folder that cannot be read.
                const int fd = open(output->temporary().c_str(), O_RDONLY | O_CLOEXEC);
                synced[status.st_dev] = fd >= 0 && syncfs(fd) == 0 ? 0 : (errno != 0 ? errno : EIO);
                if (fd >= 0)
                    close(fd);
            }
        }
    std::vector<int> errors;
    for (const auto &handed : group) {
        int error = 0;
        for (const auto &output : handed->outputs) {
            const auto &[device, statError] = folders[folderOf(output->temporary())];
            error = error != 0 ? error : statError != 0 ? statError : synced[device];
        }
        errors.push_back(error);
    }
    return errors;
}

void flushPending()
{
    std::lock_guard<std::mutex> flushing(flushLock);
    std::vector<std::unique_ptr<Handed>> group;
    {
        std::lock_guard<std::mutex> hold(pendingLock);
        group.swap(pending);
    }
    if (group.empty())
        return;
    // One journal a folder for the group's pairs, made durable by the same
    // syncfs as the temporaries.
    struct FolderJournal {
        PendingOutput file;
        std::string entries;
        size_t placements = 0;
        int error = 0;
    };
    std::map<std::string, FolderJournal> journals;
    std::vector<std::pair<FolderJournal *, size_t>> journalOf(group.size(), {nullptr, 0});
    for (size_t i = 0; i < group.size(); ++i) {
        std::vector<PendingOutput *> outputs;
        for (const auto &output : group[i]->outputs)
            outputs.push_back(output.get());
        const std::string entry =
            outputs.size() > 1 ? journalEntry(outputs, group[i]->replace) : "";
        if (entry.empty())
            continue;
        FolderJournal &journal = journals[folderOf(outputs.front()->target())];
        journal.entries += entry;
        journalOf[i] = {&journal, journal.placements++};
    }
    for (size_t i = 0; i < group.size(); ++i) {
        FolderJournal *journal = journalOf[i].first;
        if (journal != nullptr && journal->file.temporary().empty() && journal->error == 0 &&
            !writeJournal(&journal->file, group[i]->outputs.front()->target(),
                          group[i]->outputs.front()->temporary(), journal->entries, false))
            journal->error = errno;
    }
    const std::vector<int> syncErrors = syncFileSystems(group);
    std::vector<std::vector<std::string>> folders(group.size());
    std::vector<bool> placed(group.size(), false);
    for (size_t i = 0; i < group.size(); ++i) {
        std::vector<PendingOutput *> outputs;
        for (const auto &output : group[i]->outputs)
            outputs.push_back(output.get());
        FolderJournal *journal = journalOf[i].first;
        const int syncError =
            journal != nullptr && journal->error != 0 ? journal->error : syncErrors[i];
        std::string failedPath, reason;
        if (syncError != 0) {
            fail(outputs.front()->target(), "cannot write: " + systemError(syncError));
        } else if (!placeSynced(outputs, group[i]->replace, &failedPath, &reason, &folders[i],
                                journal != nullptr ? &journal->file : nullptr,
                                journalOf[i].second)) {
            fail(failedPath, reason);
        } else {
            placed[i] = true;
            continue;
        }
        placementFailures.fetch_add(1);
    }
    std::map<std::string, int> folderErrors;
    for (const auto &names : folders)
        for (const std::string &folder : names)
            if (folderErrors.count(folder) == 0)
                folderErrors[folder] = syncFolder(folder) ? 0 : errno;
    for (size_t i = 0; i < group.size(); ++i) {
        for (size_t k = 0; placed[i] && k < folders[i].size(); ++k) {
            const int error = folderErrors[folders[i][k]];
            if (error == 0)
                continue;
            fail(group[i]->outputs[k]->target(),
                 "is in place, but its folder could not be synced: " + systemError(error));
            placementFailures.fetch_add(1);
            break;
        }
    }
    for (auto &[folder, journal] : journals)
        journal.file.release();
}

} // namespace

void quietPlacement(bool quiet)
{
    quietWarnings = quiet;
}

void beginBatchPlacement(size_t size)
{
    groupSize = size;
}

size_t finishBatchPlacement()
{
    flushPending();
    groupSize = 0;
    return placementFailures.load();
}

bool placeOutputs(const std::vector<PendingOutput *> &outputs, bool replace,
                  std::string *failedPath, std::string *reason, bool now)
{
    if (groupSize > 0 && !now) {
        auto handed = std::make_unique<Handed>();
        handed->replace = replace;
        for (PendingOutput *output : outputs) {
            handed->outputs.push_back(std::make_unique<PendingOutput>());
            output->handOver(handed->outputs.back().get());
        }
        bool full;
        {
            std::lock_guard<std::mutex> hold(pendingLock);
            pending.push_back(std::move(handed));
            full = pending.size() >= groupSize;
        }
        if (full)
            flushPending();
        return true;
    }
    PendingOutput journal;
    const std::string entry = outputs.size() > 1 ? journalEntry(outputs, replace) : "";
    if (!entry.empty() && !writeJournal(&journal, outputs.front()->target_,
                                        outputs.front()->temporary_, entry, true)) {
        *failedPath = outputs.front()->target_;
        *reason = "cannot write: " + systemError(errno);
        return false;
    }
    for (PendingOutput *output : outputs) {
        if (!syncPath(output->temporary_, O_RDONLY)) {
            *failedPath = output->target_;
            *reason = "cannot write: " + systemError(errno);
            return false;
        }
    }
    return placeSynced(outputs, replace, failedPath, reason, nullptr,
                       journal.temporary().empty() ? nullptr : &journal, 0);
}

std::string unusableTarget(const std::string &target)
{
    struct stat status;
    if (!target.empty() && target.back() == '/')
        return "names a folder, not a file";
    if (stat(target.c_str(), &status) == 0 && S_ISDIR(status.st_mode))
        return "is a folder";
    return "";
}

bool pathExists(const std::string &path)
{
    struct stat status;
    return lstat(path.c_str(), &status) == 0;
}

bool sameFile(const std::string &a, const std::string &b)
{
    std::error_code error;
    return std::filesystem::equivalent(a, b, error);
}
