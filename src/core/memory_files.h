// The files of the in-memory host core (src/core/memory_files.cpp), as the
// module's exports manage them.
#ifndef CUTFILTER_CORE_MEMORY_FILES_H
#define CUTFILTER_CORE_MEMORY_FILES_H

#include <stdint.h>
#include <vector>

// Forgets every file, the host's and the created ones.
void memoryFilesClear();
// Names a file that the JavaScript side holds as hostIndex; replaces a file
// of that path.
void memoryFilesAdd(const char *path, int32_t hostIndex);
// The bytes of a file that a save created at path, or null.
const std::vector<uint8_t> *memoryFileCreated(const char *path);

#endif
