// Outputs are written under temporary names in the target's folder and put
// in place only when complete and on disk, all of a conversion's outputs or
// none, so a failed or interrupted conversion leaves nothing behind and
// never harms a file the user had.
#ifndef CUTCONV_OUTPUTS_H
#define CUTCONV_OUTPUTS_H

#include <string>
#include <vector>

// Removes every registered temporary file when the process is ended by
// SIGINT, SIGTERM or SIGHUP, then lets the signal take its usual effect.
// Signals the process was told to ignore stay ignored. Called once, before
// any thread starts, with the most temporaries the run can have at once;
// making one more fails (EMFILE) rather than go unregistered.
void removeTemporariesOnInterrupt(unsigned temporaries);

class PendingOutput {
  public:
    PendingOutput() = default;
    PendingOutput(const PendingOutput &) = delete;
    PendingOutput &operator=(const PendingOutput &) = delete;
    // Removes the temporary file unless it was placed.
    ~PendingOutput();

    // Creates an empty temporary file beside target, named
    // ".cutconv-XXXXXX" + suffix. False, with errno set, on failure.
    bool reserveBeside(const std::string &target, const std::string &suffix);
    // Creates exactly this temporary file. False, with errno set (EEXIST when
    // the name is taken), on failure.
    bool reserveExactly(const std::string &temporary, const std::string &target);
    // Removes the temporary file now.
    void release();

    const std::string &temporary() const { return temporary_; }
    const std::string &target() const { return target_; }

  private:
    friend bool placeOutputs(const std::vector<PendingOutput *> &, bool, std::string *,
                             std::string *, bool);
    friend bool placeSynced(const std::vector<PendingOutput *> &, bool, std::string *,
                            std::string *, std::vector<std::string> *, PendingOutput *, size_t);
    // Gives this output's temporary, target and registration to another.
    void handOver(PendingOutput *to);
    // Registers a temporary just made, or removes it again.
    bool hold(const std::string &temporary, const std::string &target);
    std::string temporary_;
    std::string target_;
    int slot_ = -1; // its place in the interrupt handler's registry
    bool placed_ = false;
};

// Puts every output in place, in order: each temporary file is first made
// durable, and an existing target is replaced only with replace. If one
// cannot be placed, those placed before it are taken back and any file they
// replaced is put back as it was. On failure *failedPath names the file and
// *reason says why.
bool placeOutputs(const std::vector<PendingOutput *> &outputs, bool replace,
                  std::string *failedPath, std::string *reason, bool now = false);

// What a run found in a folder that runs that ended (a kill, a crash) had
// left there.
struct FolderTidied {
    std::vector<std::string> done;       // placements finished or undone, as said
    std::vector<std::string> unfinished; // placements that could be neither, and why
    size_t removed = 0;                  // temporaries removed
    std::string kept;                    // previous files that such a run had moved aside
};

// Finishes or undoes, in folder, the placements of outputs that cutconv
// runs which have ended had begun, so that a pair is
// never left half replaced; then, with removeTemporaries, removes their
// other temporaries, never those of a run still going: their names carry
// the run's process id and start. A previous file that such a run had
// moved aside, which may be the only copy of it, is not removed but named.
FolderTidied tidyFolder(const std::string &folder, bool removeTemporaries);

// A batch's outputs are made durable together: from beginBatchPlacement
// on, placeOutputs only hands a conversion's outputs over and returns true
// (unless now, which places them at once, as outside a batch).
// Every groupSize conversions, and at finishBatchPlacement, the temporaries
// handed over are made durable with one syncfs per file system, each
// conversion's outputs are then placed as placeOutputs places them, and
// each folder is synced once. After a crash each output is still the old
// file or the complete new one; what changes is that a whole group becomes
// durable at once. A conversion that cannot be placed then is reported
// ("cutconv: FILE: REASON") and counted. The registry of temporaries must
// hold two groups and one conversion a worker more than the conversions
// being made have.
void beginBatchPlacement(size_t groupSize);
// With quiet, placement warns of nothing (a folder that could not be
// synced is still said to be when that fails the conversion).
void quietPlacement(bool quiet);
// Places what is still pending and returns how many conversions failed to
// be placed since beginBatchPlacement.
size_t finishBatchPlacement();

// Why target cannot be an output file at all (it is or names a folder), or
// an empty string.
std::string unusableTarget(const std::string &target);

// True when path names an existing file (or anything else) on disk.
bool pathExists(const std::string &path);
// True when both name the same existing file.
bool sameFile(const std::string &a, const std::string &b);

#endif
