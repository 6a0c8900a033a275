// Outputs are written under temporary names in the target's folder and put
// in place only when complete, so a failed conversion leaves nothing behind
// and never harms a file the user had.
#ifndef CUTCONV_OUTPUTS_H
#define CUTCONV_OUTPUTS_H

#include <string>

class PendingOutput {
public:
    PendingOutput() = default;
    PendingOutput(const PendingOutput &) = delete;
    PendingOutput &operator=(const PendingOutput &) = delete;
    // Removes the temporary file unless it was committed.
    ~PendingOutput();

    // Creates an empty temporary file beside target, named
    // ".cutconv-XXXXXX" + suffix. False, with errno set, on failure.
    bool reserveBeside(const std::string &target, const std::string &suffix);
    // Creates exactly this temporary file; false if it exists or cannot be made.
    bool reserveExactly(const std::string &temporary, const std::string &target);

    const std::string &temporary() const { return temporary_; }
    const std::string &target() const { return target_; }

    // Moves the temporary file to its target. Without replace, an existing
    // target is left alone and the commit fails with EEXIST.
    bool commit(bool replace);
    // Gives up a committed target again (a later output could not be placed).
    void withdraw();

private:
    std::string temporary_;
    std::string target_;
    bool committed_ = false;
};

// True when path names an existing file (or anything else) on disk.
bool pathExists(const std::string &path);
// True when both name the same existing file.
bool sameFile(const std::string &a, const std::string &b);

#endif
