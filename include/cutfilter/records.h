/*
 * cutfilter: the CUT image filter, as its host sees it.
 *
 * A host toolkit loads the filter as a shared library and calls three entry
 * points, each with one request record it owns:
 *
 *   fltInfo  describes a CUT file that the host already opened;
 *   fltLoad  reads a CUT file and hands it to the host one decoded row at a
 *            time through the request's rowCallback, after giving the bitmap
 *            its palette from the companion PAL file;
 *   fltSave  writes an 8-bit palette bitmap as a CUT file and its PAL file,
 *            taking the rows from the request's rowStart/rowFetch/rowFinish.
 *
 * Each returns RESULT_SUCCESS (1) or a negative RESULT_* code. All file I/O
 * and memory comes from the host core library (cutfilter/core.h).
 *
 * The records are exchanged with a host built for 32-bit x86, so every field
 * the filter uses sits at a fixed byte offset of that build; the host's own
 * fields fill the gaps, and the filter neither reads nor writes them. Opaque
 * host values are pointer-sized, so the same header also serves a 64-bit host
 * (whose offsets then differ). The offsets are pinned at compile time whenever
 * pointers are 32 bits wide.
 *
 * This header compiles as C and as C++.
 */
#ifndef CUTFILTER_RECORDS_H
#define CUTFILTER_RECORDS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The calling convention of the entry points, the core operations and the
 * host routines: none is documented, so it is the platform's C default. */
#if defined(_WIN32) && !defined(_WIN64)
#define FLT_CALL __cdecl
#else
#define FLT_CALL
#endif

/* Marks the entry points for export from the native shared library; the
 * Win32 build exports them by ordinal through src/filter/platform/cutfilter.def. */
#if defined(_WIN32)
#define FLT_EXPORT
#else
#define FLT_EXPORT __attribute__((visibility("default")))
#endif

/* Result codes: 1 is success, failures are negative. Any other value that a
 * host's rowCallback or rowStart returns is passed back unchanged. */
#define RESULT_SUCCESS 1
#define RESULT_NO_MEMORY (-1) /* coreAlloc gave no memory */
#define RESULT_BAD_LINE (-7)  /* a line record is empty, short or undecodable */
#define RESULT_BAD_FORMAT                                                                          \
    (-9)                         /* not an acceptable CUT file; an access fault                    \
                                    during a load; a failed rowFetch during a save */
#define RESULT_OPEN_FAILED (-14) /* a file cannot be opened, created or written in full */
#define RESULT_BAD_DEPTH (-27)   /* the bitmap to save is not 8 bits per pixel */

/* Row flags, the fourth argument of rowCallback. */
#define ROWFLAG_ALWAYS 3u /* set on every row; the bits' meaning is the host's */
#define ROWFLAG_FIRST 4u  /* row index 0 */
#define ROWFLAG_LAST 8u   /* row index height - 1 */

/* The host's code for the CUT format, reported in FileInfo.format. */
#define FORMAT_CODE_CUT 108u

/* FileInfo.layout and Bitmap.layout: rows in the order CUT stores them,
 * row 0 first. */
#define LAYOUT_ROW0_FIRST 1u

/* An open file of the host core library (coreOpen). */
typedef void *FileHandle;

/* One palette colour as the host keeps it; a bitmap palette is 256 of them. */
typedef struct PaletteColor {
    uint8_t blue;
    uint8_t green;
    uint8_t red;
    uint8_t zero; /* always 0 */
} PaletteColor;

/* The host's description of an image file, filled by fltInfo. */
typedef struct FileInfo {
    uint32_t hostField00;
    uint32_t format; /* FORMAT_CODE_CUT */
    uint32_t hostField08[4];
    uint32_t width;
    uint32_t height;
    uint32_t bitsPerPixel; /* always 8 */
    uint32_t hostField24;
    uint32_t imageSize; /* rows padded to 4 bytes, times height */
    char infoText[20];  /* emptied: a zero first byte */
    uint32_t layout;    /* LAYOUT_ROW0_FIRST */
    uint32_t extra;     /* 0 */
} FileInfo;

/* The host's bitmap. The filter reads width, height, bitsPerPixel and
 * layout, sets palette, and passes firstField on to coreChangeLayout. The
 * fields at 0x18 to 0x2B belong to the host and its core (which keep the
 * pixels there); the filter never touches them. */
typedef struct Bitmap {
    uint32_t firstField;
    uint32_t hostField04[2];
    uint32_t width; /* the filter uses the low 16 bits */
    int32_t height;
    uint32_t bitsPerPixel;
    void *hostData18;
    uint32_t hostField1C[4];
    PaletteColor *palette; /* 256 entries; set by a load */
    uint32_t layout;
} Bitmap;

/* Receives one decoded row during a load. Returns 1 to go on. */
typedef int32_t(FLT_CALL *RowCallback)(void *hostContext, Bitmap *bitmap, const uint8_t *row,
                                       uint32_t flags, int32_t rowIndex, int32_t rowCount,
                                       void *userData);

/* Prepares the rows of a save: sets *rowState, *rowBuffer (at least width
 * bytes) and *rowExtra. Returns 1 on success. */
typedef int32_t(FLT_CALL *RowStart)(Bitmap *bitmap, void **rowState, int32_t bitsPerPixel,
                                    void **userData, uint8_t **rowBuffer, int32_t one,
                                    void *saveArgA, void *saveArgB, void **rowExtra);

/* Leaves the 8-bit pixels of row rowIndex in rowBuffer. Returns 1 on success. */
typedef int32_t(FLT_CALL *RowFetch)(Bitmap *bitmap, void *rowState, uint8_t *rowBuffer,
                                    int32_t rowIndex, int32_t one, void *userData, void *saveArgA,
                                    void *saveArgB, void *rowExtra);

/* Ends the row extraction that a successful rowStart began. */
typedef int32_t(FLT_CALL *RowFinish)(Bitmap *bitmap, void **rowState, void **userData,
                                     uint8_t **rowBuffer, void **rowExtra);

/* Argument of fltInfo. */
typedef struct InfoRequest {
    uint32_t hostField00;
    FileHandle file; /* opened by the host; read and moved, never closed */
    FileInfo *info;
} InfoRequest;

/* Argument of fltLoad. */
typedef struct LoadRequest {
    const char *fileName; /* ANSI code page path of the CUT file */
    Bitmap *bitmap;
    uint32_t hostField08;
    RowCallback rowCallback;
    void *userData; /* last argument of rowCallback */
    uint32_t hostField14[17];
    void *hostContext; /* first argument of rowCallback */
} LoadRequest;

/* Argument of fltSave. The host packs the part of this record that holds
 * the three row routines without gaps, so they are not 4-byte aligned. */
#if defined(__GNUC__) || defined(__clang__)
#define FLT_PACKED_FIELD __attribute__((packed))
#else
#define FLT_PACKED_FIELD
#pragma pack(push, 2)
#endif
typedef struct SaveRequest {
    const char *fileName; /* ANSI code page path of the CUT file to create */
    Bitmap *bitmap;
    uint32_t hostField08[2];
    void *userData; /* its address goes to rowStart and rowFinish */
    void *saveArgA;
    void *saveArgB;
    uint8_t hostField1C[0x682];
    RowStart rowStart FLT_PACKED_FIELD;
    RowFinish rowFinish FLT_PACKED_FIELD;
    RowFetch rowFetch FLT_PACKED_FIELD;
} SaveRequest;
#if !(defined(__GNUC__) || defined(__clang__))
#pragma pack(pop)
#endif
#undef FLT_PACKED_FIELD

FLT_EXPORT int32_t FLT_CALL fltInfo(InfoRequest *request);
FLT_EXPORT int32_t FLT_CALL fltLoad(LoadRequest *request);
FLT_EXPORT int32_t FLT_CALL fltSave(SaveRequest *request);

#if UINTPTR_MAX == 0xFFFFFFFFu
#ifdef __cplusplus
#define CUTFILTER_ASSERT_OFFSET(type, field, offset)                                               \
    static_assert(offsetof(type, field) == (offset), #type "." #field " is at " #offset)
#else
#define CUTFILTER_ASSERT_OFFSET(type, field, offset)                                               \
    _Static_assert(offsetof(type, field) == (offset), #type "." #field " is at " #offset)
#endif
CUTFILTER_ASSERT_OFFSET(InfoRequest, file, 4);
CUTFILTER_ASSERT_OFFSET(InfoRequest, info, 8);
CUTFILTER_ASSERT_OFFSET(LoadRequest, fileName, 0);
CUTFILTER_ASSERT_OFFSET(LoadRequest, bitmap, 4);
CUTFILTER_ASSERT_OFFSET(LoadRequest, rowCallback, 0x0C);
CUTFILTER_ASSERT_OFFSET(LoadRequest, userData, 0x10);
CUTFILTER_ASSERT_OFFSET(LoadRequest, hostContext, 0x58);
CUTFILTER_ASSERT_OFFSET(SaveRequest, fileName, 0);
CUTFILTER_ASSERT_OFFSET(SaveRequest, bitmap, 4);
CUTFILTER_ASSERT_OFFSET(SaveRequest, userData, 0x10);
CUTFILTER_ASSERT_OFFSET(SaveRequest, saveArgA, 0x14);
CUTFILTER_ASSERT_OFFSET(SaveRequest, saveArgB, 0x18);
CUTFILTER_ASSERT_OFFSET(SaveRequest, rowStart, 0x69E);
CUTFILTER_ASSERT_OFFSET(SaveRequest, rowFinish, 0x6A2);
CUTFILTER_ASSERT_OFFSET(SaveRequest, rowFetch, 0x6A6);
CUTFILTER_ASSERT_OFFSET(FileInfo, format, 4);
CUTFILTER_ASSERT_OFFSET(FileInfo, width, 0x18);
CUTFILTER_ASSERT_OFFSET(FileInfo, height, 0x1C);
CUTFILTER_ASSERT_OFFSET(FileInfo, bitsPerPixel, 0x20);
CUTFILTER_ASSERT_OFFSET(FileInfo, imageSize, 0x28);
CUTFILTER_ASSERT_OFFSET(FileInfo, infoText, 0x2C);
CUTFILTER_ASSERT_OFFSET(FileInfo, layout, 0x40);
CUTFILTER_ASSERT_OFFSET(FileInfo, extra, 0x44);
CUTFILTER_ASSERT_OFFSET(Bitmap, firstField, 0);
CUTFILTER_ASSERT_OFFSET(Bitmap, width, 0x0C);
CUTFILTER_ASSERT_OFFSET(Bitmap, height, 0x10);
CUTFILTER_ASSERT_OFFSET(Bitmap, bitsPerPixel, 0x14);
CUTFILTER_ASSERT_OFFSET(Bitmap, palette, 0x2C);
CUTFILTER_ASSERT_OFFSET(Bitmap, layout, 0x30);
#undef CUTFILTER_ASSERT_OFFSET
#endif

#ifdef __cplusplus
}
#endif

#endif
