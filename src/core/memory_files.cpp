// The host core's files in WebAssembly: no file system, only files held in
// memory and named by path. The JavaScript side names the files it holds
// (memoryFilesAdd) and hands over a file's bytes when the filter opens it;
// a save creates files here, which the JavaScript side then reads out. Names
// behave as on a disk that tells case apart under the stand-in core: a
// read-only open of a name that is not there takes the file of the same
// folder whose name matches it ignoring ASCII case, the first in byte order
// (src/core/names.h).
#include "src/core/memory_files.h"

#include "src/core/names.h"
#include <cutfilter/core.h>

#include <deque>
#include <errno.h>
#include <limits.h>
#include <memory>
#include <new>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

// What the JavaScript side gives for the file it named as index: its size
// in bytes (negative when it has none to give), and count bytes of it from
// offset into the module's memory at into (the count copied).
__attribute__((import_module("host"), import_name("fileSize"))) int32_t hostFileSize(int32_t index);
__attribute__((import_module("host"), import_name("fileRead"))) int32_t
hostFileRead(int32_t index, uint32_t offset, uint8_t *into, uint32_t count);

namespace {

constexpr int32_t CREATED = -1; // a file a save made, not one of the host's

using Bytes = std::vector<uint8_t>;

struct MemoryFile {
    std::string path;
    int32_t hostIndex; // the JavaScript side's index, or CREATED
    Bytes bytes;       // a created file's contents
    // A host file's bytes, copied in at its first open and shared by every
    // read-only open after it: a load opens the same file more than once.
    std::shared_ptr<const Bytes> hostBytes;
};

// A deque, so that an open file stays where it is while a save adds another.
std::deque<MemoryFile> files;

// An open file: its bytes (a copy of a host file's, or the created file's
// own) and the position of the next read or write.
struct Handle {
    MemoryFile *file;
    std::shared_ptr<const Bytes> readOnlyBytes; // what a read-only open reads
    bool writable;
    uint32_t position;

    const Bytes &bytes() const { return writable ? file->bytes : *readOnlyBytes; }
};

MemoryFile *findExactly(const std::string &path)
{
    for (MemoryFile &file : files)
        if (file.path == path)
            return &file;
    return nullptr;
}

// A copy of a host file's bytes; false when it has none to give.
bool copyHostBytes(const MemoryFile &file, Bytes *bytes)
{
    const int32_t size = hostFileSize(file.hostIndex);
    if (size < 0)
        return false;
    bytes->resize(static_cast<size_t>(size));
    const int32_t got = size == 0 ? 0 : hostFileRead(file.hostIndex, 0, bytes->data(), size);
    return got == size;
}

MemoryFile *openToRead(const char *path, Handle *handle)
{
    MemoryFile *file = findExactly(path);
    std::string found;
    int matches = 0;
    if (file == nullptr && findIgnoringCase(path, &found, &matches))
        file = findExactly(found);
    if (file == nullptr) {
        errno = ENOENT;
        return nullptr;
    }
    if (file->hostIndex == CREATED) {
        handle->readOnlyBytes = std::make_shared<const Bytes>(file->bytes);
        return file;
    }
    if (file->hostBytes == nullptr) {
        auto copied = std::make_shared<Bytes>();
        if (!copyHostBytes(*file, copied.get())) {
            errno = EIO;
            return nullptr;
        }
        file->hostBytes = std::move(copied);
    }
    handle->readOnlyBytes = file->hostBytes;
    return file;
}

// The file a writable open gets: created, or truncated, or made the
// module's own copy of the host's file.
MemoryFile *openToWrite(const char *path, uint32_t flags)
{
    MemoryFile *file = findExactly(path);
    if (file == nullptr) {
        if ((flags & CORE_OPEN_CREATE) == 0) {
            errno = ENOENT;
            return nullptr;
        }
        files.push_back(MemoryFile{path, CREATED, {}, nullptr});
        return &files.back();
    }
    if (file->hostIndex != CREATED) {
        if ((flags & CORE_OPEN_TRUNCATE) == 0 && !copyHostBytes(*file, &file->bytes)) {
            errno = EIO;
            return nullptr;
        }
        file->hostIndex = CREATED;
        file->hostBytes = nullptr;
    }
    if (flags & CORE_OPEN_TRUNCATE)
        file->bytes.clear();
    return file;
}

} // namespace

void memoryFilesClear()
{
    files.clear();
    files.shrink_to_fit();
}

void memoryFilesAdd(const char *path, int32_t hostIndex)
{
    MemoryFile *file = findExactly(path);
    if (file != nullptr) {
        file->hostIndex = hostIndex;
        file->bytes.clear();
        file->hostBytes = nullptr;
    } else {
        files.push_back(MemoryFile{path, hostIndex, {}, nullptr});
    }
}

const std::vector<uint8_t> *memoryFileCreated(const char *path)
{
    const MemoryFile *file = findExactly(path);
    return file != nullptr && file->hostIndex == CREATED ? &file->bytes : nullptr;
}

bool findIgnoringCase(const std::string &path, std::string *found, int *matches)
{
    *matches = 0;
    if (path.empty() || findExactly(path) != nullptr)
        return false;
    const size_t slash = path.rfind('/');
    const size_t folderLength = slash == std::string::npos ? 0 : slash + 1;
    const std::string name = path.substr(folderLength);
    const std::string *first = nullptr;
    for (const MemoryFile &file : files) {
        if (file.path.compare(0, folderLength, path, 0, folderLength) != 0 ||
            file.path.find('/', folderLength) != std::string::npos ||
            !sameIgnoringAsciiCase(file.path.c_str() + folderLength, name))
            continue;
        ++*matches;
        if (first == nullptr || first->compare(file.path) > 0)
            first = &file.path;
    }
    if (first == nullptr)
        return false;
    *found = *first;
    return true;
}

bool entryExists(const char *path)
{
    return findExactly(path) != nullptr;
}

extern "C" {

FileHandle FLT_CALL coreOpen(const char *path, uint32_t flags, uint32_t)
{
    if (path == nullptr)
        return nullptr;
    Handle *handle = new (std::nothrow) Handle{nullptr, {}, (flags & CORE_OPEN_READWRITE) != 0, 0};
    if (handle == nullptr)
        return nullptr;
    handle->file = handle->writable ? openToWrite(path, flags) : openToRead(path, handle);
    if (handle->file == nullptr) {
        const int error = errno;
        delete handle;
        errno = error;
        return nullptr;
    }
    return handle;
}

int32_t FLT_CALL coreClose(FileHandle file)
{
    delete static_cast<Handle *>(file);
    return 1;
}

uint32_t FLT_CALL coreRead(FileHandle file, void *buffer, uint32_t count)
{
    Handle *handle = static_cast<Handle *>(file);
    const Bytes &bytes = handle->bytes();
    if (handle->position >= bytes.size())
        return 0;
    const size_t left = bytes.size() - handle->position;
    const uint32_t part = count < left ? count : static_cast<uint32_t>(left);
    memcpy(buffer, bytes.data() + handle->position, part);
    handle->position += part;
    return part;
}

// A write past the end fills the gap with zeros, as a disk file would read.
uint32_t FLT_CALL coreWrite(FileHandle file, const void *buffer, uint32_t count)
{
    Handle *handle = static_cast<Handle *>(file);
    if (!handle->writable || count > UINT32_MAX - handle->position)
        return 0;
    Bytes &bytes = handle->file->bytes;
    if (bytes.size() < handle->position + count)
        bytes.resize(handle->position + count);
    memcpy(bytes.data() + handle->position, buffer, count);
    handle->position += count;
    return count;
}

int32_t FLT_CALL coreSeek(FileHandle file, int32_t offset, int32_t origin)
{
    Handle *handle = static_cast<Handle *>(file);
    const int64_t base = origin == CORE_SEEK_CURRENT ? handle->position : 0;
    const int64_t target = base + offset;
    if (target < 0 || target > INT32_MAX) {
        errno = EINVAL;
        return -1;
    }
    handle->position = static_cast<uint32_t>(target);
    return static_cast<int32_t>(target);
}
}
