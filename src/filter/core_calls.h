// The filter's own shorthands over the host core operations.
#ifndef CUTFILTER_CORE_CALLS_H
#define CUTFILTER_CORE_CALLS_H

#include <cutfilter/core.h>

// The two failure values a coreOpen may answer.
inline bool coreOpenFailed(FileHandle file)
{
    return file == nullptr || file == reinterpret_cast<FileHandle>(static_cast<intptr_t>(-1));
}

// Reads or writes exactly count bytes; false when fewer moved.
inline bool coreReadAll(FileHandle file, void *buffer, uint32_t count)
{
    return coreRead(file, buffer, count) == count;
}
inline bool coreWriteAll(FileHandle file, const void *buffer, uint32_t count)
{
    return coreWrite(file, buffer, count) == count;
}

#endif
