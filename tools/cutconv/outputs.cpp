/*
 * Creates an empty file to claim a temporary name, leaves filling it to the caller, then moves it
 * onto the target name in one step. The order is reserve, write, commit and, if a later step
 * fails, withdraw. The temporary name and the committed flag together tell the destructor whether
 * a leftover must be deleted.
 */
#include "tools/cutconv/outputs.h"

#include <errno.h>
#include <fcntl.h>
#include <filesystem>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

std::string folderOf(const std::string &target)
{
    // A bare "a.png" has no parent path; without the "." the pattern would start at the root
    // folder.
    const std::filesystem::path folder = std::filesystem::path(target).parent_path();
    return folder.empty() ? "." : folder.string();
}

// rename() that never replaces an existing target.
bool renameNoReplace(const std::string &from, const std::string &to)
{
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    // Only these two errors lead to the fallback; others, such as EEXIST, are final.
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    // File systems without RENAME_NOREPLACE: a hard link fails on an
    // existing target just the same.
    if (link(from.c_str(), to.c_str()) != 0)
        return false;
    unlink(from.c_str());
    return true;
}

} // namespace

PendingOutput::~PendingOutput()
{
    if (!temporary_.empty() && !committed_)
        unlink(temporary_.c_str());
}

bool PendingOutput::reserveBeside(const std::string &target, const std::string &suffix)
{
    // Staying in the target's folder keeps the later rename within one file system.
    std::string pattern = folderOf(target) + "/.cutconv-XXXXXX" + suffix;
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = mkstemps(name.data(), static_cast<int>(suffix.size()));
    if (fd < 0)
        return false;
    close(fd);
    // Set only after creation succeeded, so the destructor never deletes a file this object did
    // not make.
    temporary_ = name.data();
    target_ = target;
    return true;
}

bool PendingOutput::reserveExactly(const std::string &temporary, const std::string &target)
{
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0)
        return false;
    close(fd);
    temporary_ = temporary;
    target_ = target;
    return true;
}

bool PendingOutput::commit(bool replace)
{
    const bool moved = replace ? rename(temporary_.c_str(), target_.c_str()) == 0
                               : renameNoReplace(temporary_, target_);
    committed_ = moved;
    return moved;
}

void PendingOutput::withdraw()
{
    if (committed_)
        unlink(target_.c_str());
    committed_ = false;
    temporary_.clear();
}

bool pathExists(const std::string &path)
{
    struct stat status;
    // lstat does not follow links, so a dangling symbolic link counts as existing.
    return lstat(path.c_str(), &status) == 0;
}

bool sameFile(const std::string &a, const std::string &b)
{
    // With an error code, a missing file gives false instead of an exception.
    std::error_code error;
    return std::filesystem::equivalent(a, b, error);
}
