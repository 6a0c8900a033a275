// A nearly full file system for the tests of what a full disk does: a
// 64 KiB tmpfs mounted on a scratch folder, filled until only a few pages
// are free. Mounting needs privileges (CI runs the tests as root); where it
// is not allowed, or on systems without tmpfs, available() is false and
// reason() says why.
#ifndef CUTFILTER_SMALL_DISK_H
#define CUTFILTER_SMALL_DISK_H

#include "tests/support/tempdir.h"

#include <string>

#if defined(__linux__)
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mount.h>
#include <unistd.h>

class SmallDisk {
  public:
    // Leaves freeBytes (rounded to pages) free on the mounted file system.
    explicit SmallDisk(size_t freeBytes)
    {
        if (mount("tmpfs", folder_.path().c_str(), "tmpfs", 0, "size=64k") != 0) {
            reason_ = std::string("cannot mount a tmpfs: ") + strerror(errno) +
                      " (the disk-full tests need root)";
            return;
        }
        mounted_ = true;
        const std::string filler = file(".filler");
        const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const char block[4096] = {};
        off_t size = 0;
        ssize_t written;
        while (fd >= 0 && (written = write(fd, block, sizeof block)) > 0)
            size += written;
        const off_t kept =
            size > static_cast<off_t>(freeBytes) ? size - static_cast<off_t>(freeBytes) : 0;
        if (fd < 0 || ftruncate(fd, kept) != 0 || close(fd) != 0)
            reason_ = std::string("cannot fill the tmpfs: ") + strerror(errno);
    }
    ~SmallDisk()
    {
        if (mounted_)
            umount2(folder_.path().c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk &) = delete;
    SmallDisk &operator=(const SmallDisk &) = delete;

    bool available() const { return mounted_ && reason_.empty(); }
    const std::string &reason() const { return reason_; }
    std::string file(const std::string &name) const { return folder_.file(name); }

  private:
    TempDir folder_;
    bool mounted_ = false;
    std::string reason_;
};
#else
class SmallDisk {
  public:
    explicit SmallDisk(size_t) {}
    bool available() const { return false; }
    std::string reason() const { return "tmpfs exists only on Linux"; }
    std::string file(const std::string &) const { return {}; }
};
#endif

#endif
