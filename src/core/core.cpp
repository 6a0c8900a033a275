// The stand-in host core's files: the file operations the filter imports,
// over the C standard library, so that the filter runs anywhere. Files are
// buffered C streams. Memory and the palette services are in
// src/core/services.cpp.
#include "src/core/names.h"
#include <cutfilter/core.h>

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// Large enough that a load or save costs a system call per 64 KiB, not per row.
constexpr size_t STREAM_BUFFER_SIZE = 1 << 16;

// A handle is a stream with a buffer of its own: given no buffer, setvbuf may
// keep its default size whatever size it is asked for. A file opened to read
// only is read here, on POSIX systems, with pread into the same buffer: a seek
// to a place the buffer holds (the walk of a CUT file's line records, one
// seek a row) then costs no system call, and a seek elsewhere only moves
// where the next read starts.
struct Stream {
    FILE *file;
    bool direct;          // read with pread, not through the FILE
    int64_t bufferStart;  // the file position of buffer[0]
    uint32_t bufferBytes; // the bytes the buffer holds
    uint32_t at;          // the read position within them
    char buffer[STREAM_BUFFER_SIZE];
};

FILE *streamOf(FileHandle file)
{
    return static_cast<Stream *>(file)->file;
}

// A handle serves one caller at a time (a load or save runs on one thread),
// so the stream's own lock is not needed on every read and write.
#if defined(__GLIBC__)
size_t readStream(void *buffer, size_t count, FILE *stream)
{
    return fread_unlocked(buffer, 1, count, stream);
}
size_t writeStream(const void *buffer, size_t count, FILE *stream)
{
    return fwrite_unlocked(buffer, 1, count, stream);
}
#else
size_t readStream(void *buffer, size_t count, FILE *stream)
{
    return fread(buffer, 1, count, stream);
}
size_t writeStream(const void *buffer, size_t count, FILE *stream)
{
    return fwrite(buffer, 1, count, stream);
}
#endif

// The fopen mode for the interface's flags: read only; read-write;
// read-write, created if missing; or read-write, created and truncated.
const char *streamMode(uint32_t flags, bool exists)
{
    if ((flags & CORE_OPEN_READWRITE) == 0)
        return "rb";
    if (flags & CORE_OPEN_TRUNCATE)
        return (flags & CORE_OPEN_CREATE) || exists ? "w+b" : nullptr;
    if (exists)
        return "r+b";
    return (flags & CORE_OPEN_CREATE) ? "w+b" : nullptr;
}

// Opens a file to read. Only regular files are read: opening a FIFO or a
// device would block, or never end, so the open itself must not wait on
// one (O_NONBLOCK, cleared once the file is known to be regular). Anything
// else fails with EINVAL ("not a regular file" to a host that asks why).
// With ignoringCase, a name that is not there is looked for ignoring case,
// as Windows would (src/core/names.h).
FILE *openToRead(const char *path, bool ignoringCase)
{
#if defined(_WIN32)
    (void)ignoringCase;
    return fopen(path, "rb");
#else
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    std::string found;
    int matches = 0;
    if (fd < 0 && errno == ENOENT && ignoringCase) {
        if (findIgnoringCase(path, &found, &matches))
            fd = open(found.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        else
            errno = ENOENT;
    }
    if (fd < 0)
        return nullptr;
    struct stat status;
    int error = 0;
    FILE *file = nullptr;
    if (fstat(fd, &status) != 0)
        error = errno;
    else if (!S_ISREG(status.st_mode))
        error = EINVAL;
    else if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0 ||
             (file = fdopen(fd, "rb")) == nullptr)
        error = errno;
    if (file != nullptr)
        return file;
    close(fd);
    errno = error;
    return nullptr;
#endif
}

} // namespace

extern "C" {

// A created file gets the platform's default mode (on POSIX 0666 less the
// umask): the interface's write permission means "writable", and a file we
// create must stay readable.
FileHandle FLT_CALL coreOpen(const char *path, uint32_t flags, uint32_t /*permission*/)
{
    if (path == nullptr)
        return nullptr;
    // Whether the file exists matters only when it is neither created nor
    // truncated regardless.
    bool exists = false;
    const uint32_t createAndTruncate = CORE_OPEN_CREATE | CORE_OPEN_TRUNCATE;
    if ((flags & CORE_OPEN_READWRITE) && (flags & createAndTruncate) != createAndTruncate) {
        FILE *probe = openToRead(path, false); // a file created keeps its exact name
        exists = probe != nullptr;
        if (probe != nullptr)
            fclose(probe);
    }
    const char *mode = streamMode(flags, exists);
    if (mode == nullptr)
        return nullptr;
    Stream *stream = static_cast<Stream *>(malloc(sizeof(Stream)));
    if (stream == nullptr)
        return nullptr;
    stream->file = mode[0] == 'r' && mode[1] == 'b' ? openToRead(path, true) : fopen(path, mode);
    if (stream->file == nullptr) {
        const int error = errno;
        free(stream);
        errno = error;
        return nullptr;
    }
    stream->bufferStart = 0;
    stream->bufferBytes = 0;
    stream->at = 0;
#if defined(_WIN32)
    stream->direct = false;
#else
    stream->direct = mode[0] == 'r' && mode[1] == 'b';
#endif
    if (!stream->direct)
        setvbuf(stream->file, stream->buffer, _IOFBF, sizeof stream->buffer);
    return stream;
}

// Fails (-1) when the bytes still buffered could not all be written.
int32_t FLT_CALL coreClose(FileHandle file)
{
    Stream *stream = static_cast<Stream *>(file);
    // The buffered bytes are flushed on their own first: some C libraries
    // (wine's msvcrt) answer 0 from fclose when that flush failed, and a
    // full disk would pass for a complete file.
    const bool flushed = fflush(stream->file) == 0;
    const bool closed = fclose(stream->file) == 0;
    free(stream);
    return flushed && closed ? 1 : -1;
}

#if !defined(_WIN32)
// pread that goes on after a signal; the count read, 0 at the end or on an
// error (errno set).
size_t readAt(int fd, void *buffer, size_t count, int64_t position)
{
    ssize_t got;
    do
        got = pread(fd, buffer, count, static_cast<off_t>(position));
    while (got < 0 && errno == EINTR);
    return got > 0 ? static_cast<size_t>(got) : 0;
}

uint32_t readDirect(Stream *stream, uint8_t *into, uint32_t count)
{
    const int fd = fileno(stream->file);
    uint32_t done = 0;
    while (done < count) {
        const uint32_t held = stream->bufferBytes - stream->at;
        if (held > 0) {
            const uint32_t part = held < count - done ? held : count - done;
            memcpy(into + done, stream->buffer + stream->at, part);
            stream->at += part;
            done += part;
            continue;
        }
        const int64_t position = stream->bufferStart + stream->bufferBytes;
        if (count - done >= STREAM_BUFFER_SIZE) {
            // A large read goes straight to the caller.
            const size_t got = readAt(fd, into + done, count - done, position);
            stream->bufferStart = position + static_cast<int64_t>(got);
            stream->bufferBytes = stream->at = 0;
            done += static_cast<uint32_t>(got);
            if (got == 0)
                break;
            continue;
        }
        const size_t got = readAt(fd, stream->buffer, STREAM_BUFFER_SIZE, position);
        stream->bufferStart = position;
        stream->bufferBytes = static_cast<uint32_t>(got);
        stream->at = 0;
        if (got == 0)
            break;
    }
    return done;
}
#endif

uint32_t FLT_CALL coreRead(FileHandle file, void *buffer, uint32_t count)
{
#if !defined(_WIN32)
    Stream *stream = static_cast<Stream *>(file);
    if (stream->direct)
        return readDirect(stream, static_cast<uint8_t *>(buffer), count);
#endif
    return static_cast<uint32_t>(readStream(buffer, count, streamOf(file)));
}

uint32_t FLT_CALL coreWrite(FileHandle file, const void *buffer, uint32_t count)
{
    return static_cast<uint32_t>(writeStream(buffer, count, streamOf(file)));
}

int32_t FLT_CALL coreSeek(FileHandle file, int32_t offset, int32_t origin)
{
    Stream *stream = static_cast<Stream *>(file);
    if (stream->direct) {
        const int64_t base = origin == CORE_SEEK_CURRENT ? stream->bufferStart + stream->at : 0;
        const int64_t target = base + offset;
        if (target < 0) {
            errno = EINVAL;
            return -1;
        }
        if (target >= stream->bufferStart && target <= stream->bufferStart + stream->bufferBytes) {
            stream->at = static_cast<uint32_t>(target - stream->bufferStart);
        } else {
            stream->bufferStart = target;
            stream->bufferBytes = stream->at = 0;
        }
        return target > INT32_MAX ? INT32_MAX : static_cast<int32_t>(target);
    }
    const int whence = origin == CORE_SEEK_CURRENT ? SEEK_CUR : SEEK_SET;
    if (fseek(streamOf(file), offset, whence) != 0)
        return -1;
    const long position = ftell(streamOf(file));
    if (position < 0)
        return -1;
    // Positions past 2 GiB do not fit the interface's 32 bits; they read as
    // the largest position rather than as a failure.
    return position > INT32_MAX ? INT32_MAX : static_cast<int32_t>(position);
}
}
