/*
 * The host core operations the filter imports: file I/O, memory and two
 * palette services. On Windows they are imported by ordinal from the host
 * core DLL, as hostcore.def lists them (beside this header in the Windows
 * package; src/core/ in the sources); elsewhere they are ordinary C symbols
 * that a host core library supplies (libcutfilter-core, or a test double).
 *
 * Every argument is 32 bits wide in the 32-bit build. The flag and permission
 * numbers below belong to this interface; an implementation maps them to its
 * platform. This header compiles as C and as C++.
 */
#ifndef CUTFILTER_CORE_H
#define CUTFILTER_CORE_H

#include "records.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#define CORE_API
#else
#define CORE_API __attribute__((visibility("default")))
#endif

/* coreOpen flags and permissions. */
#define CORE_OPEN_READ 0x0000u /* read only */
#define CORE_OPEN_READWRITE 0x0002u
#define CORE_OPEN_CREATE 0x0100u
#define CORE_OPEN_TRUNCATE 0x0200u
#define CORE_PERMISSION_READ 0x0100u
#define CORE_PERMISSION_WRITE 0x0080u /* "writable"; a created file stays readable */

/* coreSeek origins. */
#define CORE_SEEK_START 0
#define CORE_SEEK_CURRENT 1

/* Opens a file. Returns null on failure; a host core may also answer
 * (FileHandle)-1, so callers treat both as failure. */
CORE_API FileHandle FLT_CALL coreOpen(const char *path, uint32_t flags, uint32_t permission);
/* Returns a negative value when the file could not be closed cleanly: bytes
 * still buffered did not all reach it. */
CORE_API int32_t FLT_CALL coreClose(FileHandle file);
/* Returns the number of bytes read: 0 at the end of the file or on error. */
CORE_API uint32_t FLT_CALL coreRead(FileHandle file, void *buffer, uint32_t count);
/* Returns the number of bytes written: fewer than count on error. */
CORE_API uint32_t FLT_CALL coreWrite(FileHandle file, const void *buffer, uint32_t count);
/* Returns the new position, or -1. */
CORE_API int32_t FLT_CALL coreSeek(FileHandle file, int32_t offset, int32_t origin);
/* The filter never asks for more than 65535 bytes. Contents are undefined. */
CORE_API void *FLT_CALL coreAlloc(uint32_t size);
CORE_API void FLT_CALL coreFree(void *block);
/* Copies count palette entries of the bitmap, from index first. */
CORE_API int32_t FLT_CALL coreGetColors(Bitmap *bitmap, uint32_t first, uint32_t count,
                                        PaletteColor *colors);
/* Brings the bitmap's rows into the given layout (the filter asks for 1). */
CORE_API int32_t FLT_CALL coreChangeLayout(Bitmap *destination, Bitmap *bitmap, uint32_t firstField,
                                           uint32_t layout);
/* Gives a bitmap that has no palette file a palette of the host's choice. */
CORE_API int32_t FLT_CALL corePaletteFallback(Bitmap *bitmap);

#undef CORE_API

#ifdef __cplusplus
}
#endif

#endif
