/*
 * The host kit: what every host of the CUT filter needs, written once over
 * the filter's three entry points (fltInfo, fltLoad, fltSave) and the host
 * core operations of core.h.
 *
 *   cutkitDescribe     a file's size, and whether it is a whole CUT file
 *   cutkitLoad         its rows, bounded by the size the caller expects, and
 *                      its 256 colours with where they came from (and
 *                      cutkitLoadPalette, the colours alone)
 *   cutkitSave         a picture as a CUT file and its PAL file (and
 *   cutkitSaveReplacing  so, through temporaries renamed into place), and
 *                      cutkitIndexColours, cutkitIndexGrey: a picture as
 *                      exact CUT indices and colours
 *   cutkitResultText   the words for every result code, and cutkitOpenText
 *                      for a file that would not open
 *   cutkitPaletteText  the words for where the colours came from, and
 *                      cutkitProblemText for why a PAL file gave none
 *   cutkitPalettePath  the PAL path rule
 *   cutkitCheckSize    whether a picture is small enough to hold whole, and
 *                      cutkitSizeText for why not
 *   cutkitLoadInto     the whole picture into the caller's memory (and
 *                      cutkitLoadIntoRows, rows anywhere), and
 *                      cutkitLoadScaled a smaller one, made as rows come
 *   cutkitSaveFrom     a save from indices in memory, in one call
 *   cutkitLoadRescued  the rows a damaged or cut-short file still holds,
 *                      cutkitDescribeHeld how many, and cutkitDamageText
 *                      where and why they end
 *
 * Every function returns a result code of records.h (RESULT_SUCCESS is 1)
 * or CUTKIT_STOPPED, unless it says otherwise, and is safe to call from
 * several threads at once. This header compiles as C99 and as C++.
 *
 * The kit (libcutfilter-host) is built on the stand-in host core
 * (libcutfilter-core), which it links: it tells the grey ramp from a PAL
 * file's colours by the mark that core's fallback leaves on a bitmap, and
 * finds files ignoring case as that core does. A host of another core
 * calls the entry points directly.
 */
#ifndef CUTFILTER_HOST_H
#define CUTFILTER_HOST_H

#include "records.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#define CUTKIT_API
#else
#define CUTKIT_API __attribute__((visibility("default")))
#endif

/* A load or save that the caller's row function stopped. */
#define CUTKIT_STOPPED (-1000)
/* The PAL path, terminator included, fits in this many bytes. */
#define CUTKIT_PATH_SIZE 260

typedef struct CutkitDescription {
    uint32_t width;
    uint32_t height;
    /* Where the walk of the line records ended; for a file whose records
     * end early (cutkitDescribeHeld), where the first record not held begins. */
    int64_t recordsEnd;
    int64_t fileSize;
    /* 1 when the records end within the file: the check a host makes before
     * it claims a file as CUT, since CUT has no magic number. */
    int recordsEndWithinFile;
    int64_t trailingBytes; /* bytes after the last record (0 unless within) */
} CutkitDescription;

/* Describes the CUT file at path. A file that cannot be opened gives
 * RESULT_OPEN_FAILED and, when openError is not null, the system's error
 * number in *openError (0 when the host core gave none). */
CUTKIT_API int32_t cutkitDescribe(const char *path, CutkitDescription *description, int *openError);
/* The same, for a file the caller opened with coreOpen (and closes); it is
 * left at its end. */
CUTKIT_API int32_t cutkitDescribeFile(FileHandle file, CutkitDescription *description);

/* Where the colours of a load came from. */
typedef enum CutkitPaletteSource {
    CUTKIT_PALETTE_FILE = 0,          /* the PAL file in path */
    CUTKIT_PALETTE_NO_FILE = 1,       /* no PAL file at path: the grey ramp */
    CUTKIT_PALETTE_UNUSABLE = 2,      /* a PAL file at path that gave none: the grey ramp */
    CUTKIT_PALETTE_NAME_TOO_LONG = 3, /* no PAL path fits the rule: the grey ramp */
    CUTKIT_PALETTE_NOT_READ = 4       /* the load ended before the palette was read */
} CutkitPaletteSource;

/* Why a PAL file that is there gave no colours. */
typedef enum CutkitPaletteProblem {
    CUTKIT_PROBLEM_NONE = 0,
    CUTKIT_PROBLEM_CANNOT_OPEN = 1, /* openError says why */
    CUTKIT_PROBLEM_NOT_REGULAR = 2, /* a folder, a FIFO, a device */
    CUTKIT_PROBLEM_NOT_PALETTE = 3, /* not a PAL file, or cut short */
    CUTKIT_PROBLEM_DANGLING = 4     /* a symbolic link to nothing */
} CutkitPaletteProblem;

typedef struct CutkitPalette {
    uint8_t colours[256][3]; /* red, green, blue; the grey ramp without a PAL file */
    CutkitPaletteSource source;
    CutkitPaletteProblem problem;
    int openError;
    /* The PAL file read, or looked for: the name the rule composes, or, on a
     * file system that tells case apart, the one entry of its folder that
     * matches it ignoring ASCII case (the first in byte order when several
     * do), as Windows would open it. Empty when the name is too long for the
     * rule; its name alone, beside the picture, when its path is too long to
     * be kept here (see cutkitPaletteFile). */
    char path[CUTKIT_PATH_SIZE];
    /* How many entries of the folder matched ignoring case, when the exact
     * name was not there (0 or 1 usually). */
    int caseMatches;
} CutkitPalette;

/* Receives row rowIndex (0 is the top) of width palette indices, valid only
 * during the call. Returns nonzero to go on, 0 to stop the load. */
typedef int (*CutkitRowFunction)(void *context, uint32_t rowIndex, const uint8_t *row,
                                 uint32_t width);

/* Loads the CUT file at path, whose size the caller expects to be width x
 * height (from cutkitDescribe): a file of another size, one replaced since
 * it was described, gives RESULT_BAD_FORMAT before any row. Rows reach the
 * row function in order, each exactly width long, never more than height
 * of them. palette->colours is filled before the first row, and the rest of
 * *palette by the return, whatever the result. Width and height 0 load a
 * file of any size only to count its rows: the row function then gets a
 * null row and a width of 0. */
CUTKIT_API int32_t cutkitLoad(const char *path, uint32_t width, uint32_t height,
                              CutkitRowFunction rows, void *context, CutkitPalette *palette);

/* The colours that a load of the width x height CUT file at path would
 * give, and where they came from, without its rows: for a host that says
 * which PAL file a picture has before it loads it. RESULT_SUCCESS, or the
 * code a load gives before its first row. */
CUTKIT_API int32_t cutkitLoadPalette(const char *path, uint32_t width, uint32_t height,
                                     CutkitPalette *palette);

/* A host that holds a whole picture in memory checks its size first: a CUT
 * file of a few hundred kilobytes can claim 65535 x 65535 pixels, and a load
 * then asks for gigabytes. The default limit is about 89 million pixels, as
 * Pillow's own check allows (a few hundred MiB however a host keeps a
 * pixel); a host may pass its own, higher or lower. Hosts that stream rows
 * (cutconv's to-png) need no limit. */
#define CUTKIT_DEFAULT_PIXEL_LIMIT 89478485u

/* RESULT_SUCCESS when a width x height picture holds no more pixels than
 * limit (0 for CUTKIT_DEFAULT_PIXEL_LIMIT), else RESULT_NO_MEMORY. */
CUTKIT_API int32_t cutkitCheckSize(uint32_t width, uint32_t height, uint64_t limit);

/* Why cutkitCheckSize refused ("the picture is 65535 × 65535, larger than
 * this program's limit of 89478485 pixels"; UTF-8), written as by
 * cutkitResultText. */
CUTKIT_API size_t cutkitSizeText(uint32_t width, uint32_t height, uint64_t limit, char *text,
                                 size_t size);

/* Where a file's rows end: at the first line record that is damaged, empty
 * or cut short by the end of the file. */
typedef struct CutkitDamage {
    int32_t result;  /* RESULT_SUCCESS when every row came from the file */
    uint32_t row;    /* the first row the file did not give; the height when whole */
    uint32_t height; /* the picture's height */
    int cutShort;    /* 1 when the file ends before that row's line record does */
} CutkitDamage;

/* Describes as cutkitDescribe does, and also a file whose header is good but
 * whose line records end early, at one that is empty or runs past the end
 * of the file (recordsEndWithinFile is then 0): the commonest damage of an
 * old archive is a file cut short. *held says where the records end, as
 * far as their counts tell (the bytes of a record are looked at only by a
 * load). */
CUTKIT_API int32_t cutkitDescribeHeld(const char *path, CutkitDescription *description,
                                      CutkitDamage *held, int *openError);

/* Loads as cutkitLoad does, and says in *damage where the file's rows ended
 * and why. With rescue nonzero it also keeps what a damaged or cut-short
 * file holds: the rows before the damage come from the file and every later
 * row is index 0, so the row function gets all height rows and the result
 * is RESULT_SUCCESS. A load refused before any row (not a CUT file, another
 * size, out of memory) or stopped by the row function returns its code as
 * cutkitLoad does, rescue or not. */
CUTKIT_API int32_t cutkitLoadRescued(const char *path, uint32_t width, uint32_t height,
                                     CutkitRowFunction rows, void *context, CutkitPalette *palette,
                                     CutkitDamage *damage, int rescue);

/* Loads as cutkitLoadRescued does, straight into memory the caller gives
 * rather than through a row function: row r's width indices go to indices
 * + r * rowBytes (rowBytes at least width). For hosts that want the whole
 * picture; with rescue 0 the rows after the damage are left as they were. */
CUTKIT_API int32_t cutkitLoadInto(const char *path, uint32_t width, uint32_t height,
                                  uint8_t *indices, size_t rowBytes, CutkitPalette *palette,
                                  CutkitDamage *damage, int rescue);

/* The same into memory laid out as rows anywhere: row r's width indices go
 * to rows[r] (height pointers). For toolkits whose images keep each row's
 * address (Pillow's), so that a picture is decoded straight into them. */
CUTKIT_API int32_t cutkitLoadIntoRows(const char *path, uint32_t width, uint32_t height,
                                      uint8_t *const *rows, CutkitPalette *palette,
                                      CutkitDamage *damage, int rescue);

/* Loads a width x height picture (as described) at a smaller size,
 * outputWidth x outputHeight (each at most the picture's), as RGB: row r's
 * outputWidth pixels of red, green and blue go to rgb + r * rowBytes. Each
 * output pixel is the mean of up to 4 x 4 input pixels spread evenly over
 * the block it stands for, made as the rows come, so memory is the output's
 * and a row whatever the picture's size: for thumbnails. A damaged or
 * cut-short file is rescued as by cutkitLoadRescued with rescue. */
CUTKIT_API int32_t cutkitLoadScaled(const char *path, uint32_t width, uint32_t height,
                                    uint32_t outputWidth, uint32_t outputHeight, uint8_t *rgb,
                                    size_t rowBytes, CutkitPalette *palette, CutkitDamage *damage);

/* Where and why a file's rows ended, in words, written as by
 * cutkitResultText: "damaged at row 240 of 480: damaged line record", "cut
 * short at row 240 of 480", or "" for a whole file. */
CUTKIT_API size_t cutkitDamageText(const CutkitDamage *damage, char *text, size_t size);

/* Leaves row rowIndex of width palette indices in row. Returns nonzero on
 * success, 0 to stop the save. */
typedef int (*CutkitRowSource)(void *context, uint32_t rowIndex, uint8_t *row, uint32_t width);

/* Writes width x height pixels from the row source as the CUT file at path,
 * and the 256 colours as its PAL file beside it (both replaced if they
 * exist). A save that fails removes the files it created; one that was
 * there before has been written over, so a host that must keep it saves to
 * a temporary name and renames. */
CUTKIT_API int32_t cutkitSave(const char *path, uint32_t width, uint32_t height,
                              CutkitRowSource rows, void *context, const uint8_t colours[256][3]);

/* As cutkitSave, but the CUT file and its PAL file are written under
 * temporary names beside path, made durable, and renamed into place, the
 * PAL file first, only when the whole save succeeded: a save that fails or
 * is refused leaves the files that were there as they were (and no
 * temporary). A file that is replaced keeps its mode; a new one gets the
 * usual mode (0666 less the umask). Where renames cannot be done so (not
 * on Linux), it saves as cutkitSave does. */
CUTKIT_API int32_t cutkitSaveReplacing(const char *path, uint32_t width, uint32_t height,
                                       CutkitRowSource rows, void *context,
                                       const uint8_t colours[256][3]);

/* Saves as cutkitSave does (replacing 0) or as cutkitSaveReplacing does
 * (replacing nonzero), from width x height indices in memory: row r at
 * indices + r * rowBytes (rowBytes at least width). The whole save is one
 * call, for hosts that hold the picture and would rather not be called
 * back for each row. */
CUTKIT_API int32_t cutkitSaveFrom(const char *path, uint32_t width, uint32_t height,
                                  const uint8_t *indices, size_t rowBytes,
                                  const uint8_t colours[256][3], int replacing);

/* A picture turned into CUT indices and a palette, exactly: CUT stores 8-bit
 * indices into 256 colours and no transparency, so a picture converts only
 * when that holds it as it is. Colours are numbered in order of first
 * appearance, row by row; grey levels are their own indices, over the grey
 * ramp. Every host that saves a picture as CUT indexes it here, so the same
 * picture gives the same CUT and PAL files everywhere. Zero the record
 * before the first pixel; give the rows in order. */
typedef struct CutkitIndexing {
    uint8_t colours[256][3];    /* red, green, blue by index; black beyond count */
    uint32_t count;             /* the colours found so far (256 for grey) */
    int32_t refusal;            /* CUTKIT_REFUSED_*, once a pixel was refused */
    uint32_t reservedKeys[512]; /* the kit's lookup of the colours found */
    uint8_t reservedIndices[512];
} CutkitIndexing;

#define CUTKIT_REFUSED_TRANSPARENCY 1 /* a pixel that is not opaque */
#define CUTKIT_REFUSED_COLOURS 2      /* a 257th colour */
#define CUTKIT_REFUSED_WIDE 3         /* a 16-bit sample whose low byte is not its high one */

/* Gives count pixels their indices: samples holds channels 3 (red, green,
 * blue) or 4 (with alpha, which must be opaque) a pixel, of bitsPerSample 8
 * or 16 (16-bit samples big-endian, as PNG stores them; exact only when
 * their low byte repeats their high one). Returns 1, or 0 with indexing->refusal set;
 * indices is then incomplete. */
CUTKIT_API int cutkitIndexColours(CutkitIndexing *indexing, const uint8_t *samples, uint32_t count,
                                  uint32_t channels, uint32_t bitsPerSample, uint8_t *indices);

/* The same for count grey levels of bitsPerSample 8 or 16 (big-endian): each
 * level is its index, the palette the grey ramp. A level equal to
 * transparentLevel (a PNG's tRNS; -1 for none) is refused as transparency. */
CUTKIT_API int cutkitIndexGrey(CutkitIndexing *indexing, const uint8_t *levels, uint32_t count,
                               uint32_t bitsPerSample, int32_t transparentLevel, uint8_t *indices);

/* Why a picture was refused, as the end of a sentence about it ("has
 * transparency, which CUT cannot store", "has more than 256 colours, more
 * than a CUT palette holds", "has 16-bit samples that do not reduce to 8
 * bits exactly"), written as by cutkitResultText. */
CUTKIT_API size_t cutkitRefusalText(int32_t refusal, char *text, size_t size);

/* What a result code means, for a load (saving 0) or a save (saving 1):
 * written into text (at most size bytes, always terminated); returns the
 * length of the whole text. */
CUTKIT_API size_t cutkitResultText(int32_t result, int saving, char *text, size_t size);

/* Where the colours came from, in words, written as by cutkitResultText:
 * "palette PATH", "no palette file PATH (grey ramp)", "palette PATH is not
 * usable: not a regular file (grey ramp)", ...; PATH is followed by "(first
 * of N names that differ only in case)" when several did, and every source
 * but a PAL file by "(grey ramp)". */
CUTKIT_API size_t cutkitPaletteText(const CutkitPalette *palette, char *text, size_t size);

/* The same for a picture read from data that has no file name, so that no
 * PAL file can be looked for ("read from data without a file name: no
 * palette file (grey ramp)"). */
CUTKIT_API size_t cutkitUnnamedText(char *text, size_t size);

/* Why a PAL file that is there gave no colours ("not a regular file", "not a
 * PAL file, or damaged", "cannot open: REASON"), written as by
 * cutkitResultText; "" unless the source is CUTKIT_PALETTE_UNUSABLE. */
CUTKIT_API size_t cutkitProblemText(const CutkitPalette *palette, char *text, size_t size);

/* Why a file could not be opened, from the error number an open gave
 * ("cannot open: No such file or directory"; "cannot open" for 0), written
 * as by cutkitResultText. */
CUTKIT_API size_t cutkitOpenText(int openError, char *text, size_t size);

/* The PAL path of an image path under the filter's rule, into palPath (at
 * least CUTKIT_PATH_SIZE bytes). Returns 1, or 0 with palPath emptied when
 * the name would be too long for the rule. */
CUTKIT_API int cutkitPalettePath(const char *imagePath, char *palPath);

/* The PAL file that this kit's loads and saves pair with imagePath, however
 * long the path: where the rule's limit of CUTKIT_PATH_SIZE bytes is passed,
 * the kit gives the filter a short name for the same file (on Linux,
 * through a descriptor of its folder), and the PAL file beside the picture
 * is still the one read and written. Written as by cutkitResultText;
 * returns 0, with palPath emptied, when even that gives no PAL path. */
CUTKIT_API size_t cutkitPaletteFile(const char *imagePath, char *palPath, size_t size);

#undef CUTKIT_API

#ifdef __cplusplus
}
#endif

#endif
