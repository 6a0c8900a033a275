// Bytes that end exactly where an inaccessible page begins: reading one byte
// past them faults at once, in any build (not only under the sanitizers).
#ifndef CUTFILTER_GUARDED_H
#define CUTFILTER_GUARDED_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

// Copies a byte vector into freshly mapped pages and takes all access away from the last page. The
// constructor sizes the mapping, protects its end and places the copy; data() then hands out the
// start of the copy, without its length, and that pointer is good until the destructor releases
// the pages. Copying is deleted because two owners would release the same mapping.
class GuardedBytes {
  public:
    explicit GuardedBytes(const std::vector<uint8_t> &bytes)
    {
#if defined(_WIN32)
        SYSTEM_INFO system;
        GetSystemInfo(&system);
        page_ = system.dwPageSize;
#else
        page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
#endif
        // Rounds up to whole pages and adds one for the guard: with 4096-byte pages, 5000 bytes
        // give 2 + 1 pages, and data_ lands 3192 bytes into the mapping. Empty input gets the
        // guard page alone, so data_ points straight at it.
        const size_t pages = (bytes.size() + page_ - 1) / page_ + 1;
        span_ = pages * page_;
#if defined(_WIN32)
        base_ = static_cast<uint8_t *>(
            VirtualAlloc(nullptr, span_, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
        DWORD old;
        VirtualProtect(base_ + span_ - page_, page_, PAGE_NOACCESS, &old);
#else
        base_ = static_cast<uint8_t *>(
            mmap(nullptr, span_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        mprotect(base_ + span_ - page_, page_, PROT_NONE);
#endif
        data_ = base_ + span_ - page_ - bytes.size();
        if (!bytes.empty())
            memcpy(data_, bytes.data(), bytes.size());
    }
    ~GuardedBytes()
    {
#if defined(_WIN32)
        VirtualFree(base_, 0, MEM_RELEASE);
#else
        munmap(base_, span_);
#endif
    }
    GuardedBytes(const GuardedBytes &) = delete;
    GuardedBytes &operator=(const GuardedBytes &) = delete;

    uint8_t *data()
    {
        return data_;
    }

  private:
    size_t page_ = 0, span_ = 0;
    uint8_t *base_ = nullptr;
    uint8_t *data_ = nullptr;
};

#endif
