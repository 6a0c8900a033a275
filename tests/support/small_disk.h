// A nearly full file system for the tests of what a full disk does: a
// 64 KiB tmpfs mounted on a scratch folder, filled until only a few pages
// are free. Mounting needs privileges (CI runs the tests as root); where it
// is not allowed, available() is false and reason() says why.
//
// Windows programs cannot mount one: under wine they are given a folder on
// a small tmpfs that the test run mounted (CUTFILTER_SMALL_DISK, as wine
// names it), and fill it themselves. One such disk at a time.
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
#elif defined(_WIN32)
#include <stdio.h>
#include <stdlib.h>
#include <windows.h>

#include <filesystem>

class SmallDisk {
  public:
    explicit SmallDisk(size_t freeBytes)
    {
        const char *given = getenv("CUTFILTER_SMALL_DISK");
        ULARGE_INTEGER free, total;
        if (given == nullptr || !GetDiskFreeSpaceExA(given, &free, &total, nullptr) ||
            total.QuadPart > (1u << 20)) {
            reason_ = "CUTFILTER_SMALL_DISK names no small file system (the test run mounts a "
                      "tmpfs for it when it runs as root)";
            return;
        }
        folder_ = std::filesystem::path(given) / "disk";
        std::error_code error;
        std::filesystem::remove_all(folder_, error);
        std::filesystem::create_directory(folder_, error);
        FILE *filler = fopen(file(".filler").c_str(), "wb");
        const char block[4096] = {};
        long size = 0;
        while (filler != nullptr && fwrite(block, 1, sizeof block, filler) == sizeof block &&
               fflush(filler) == 0)
            size += sizeof block;
        if (filler != nullptr)
            fclose(filler);
        const long kept =
            size > static_cast<long>(freeBytes) ? size - static_cast<long>(freeBytes) : 0;
        std::filesystem::resize_file(file(".filler"), static_cast<uintmax_t>(kept), error);
        if (filler == nullptr || error)
            reason_ = "cannot fill " + folder_.string() + ": " + error.message();
    }
    ~SmallDisk()
    {
        std::error_code ignored;
        if (!folder_.empty())
            std::filesystem::remove_all(folder_, ignored);
    }
    SmallDisk(const SmallDisk &) = delete;
    SmallDisk &operator=(const SmallDisk &) = delete;

    bool available() const { return reason_.empty(); }
    const std::string &reason() const { return reason_; }
    std::string file(const std::string &name) const { return (folder_ / name).string(); }

  private:
    std::filesystem::path folder_;
    std::string reason_;
};
#endif

#endif
