/* What the GIMP plug-in does with a CUT file, in the host kit's terms and
 * without GIMP's API: a picture read whole (with the words for what went
 * wrong), and pixels of any of GIMP's kinds made into exact CUT indices and
 * written with their PAL file. The GIMP 2.10 calls are in file-cut.c; a
 * port to another GIMP keeps this file as it is. */
#ifndef CUTFILTER_GIMP_CUT_PICTURE_H
#define CUTFILTER_GIMP_CUT_PICTURE_H

#include <stddef.h>
#include <stdint.h>

#define CUT_WORDS_SIZE 512

typedef struct CutPicture {
    uint32_t width;
    uint32_t height;
    uint8_t *indices; /* width x height, row 0 at the top; free() it */
    uint8_t colours[256][3];
    /* Where the colours came from, when not from the PAL file ("no palette
     * file cat.PAL (grey ramp)"), and where the rows ended in a damaged or
     * cut-short file ("cut short at row 40 of 480"); "" when there is
     * nothing to say. */
    char palette_note[CUT_WORDS_SIZE];
    char damage_note[CUT_WORDS_SIZE];
} CutPicture;

/* Reads the CUT file at path whole. A damaged or cut-short file gives the
 * rows before the damage (index 0 below them) and says so in damage_note;
 * one that gives no row, is no CUT file, cannot be opened or is larger
 * than the kit's limit is refused: 0, with why in error. */
int cut_picture_read(const char *path, CutPicture *picture, char error[CUT_WORDS_SIZE]);

/* A thumbnail: the picture made smaller by the kit as its rows come, to fit
 * a square of side pixels, as RGB (*rgb: free() it), with the picture's own
 * size; a damaged file gives what it holds. 0 with why in error. */
int cut_picture_thumbnail(const char *path, uint32_t side, uint8_t **rgb, uint32_t *width,
                          uint32_t *height, uint32_t *full_width, uint32_t *full_height,
                          char error[CUT_WORDS_SIZE]);

/* The pixels GIMP hands over for an export, as CUT indices and colours:
 * indexed (the image's colour map of count colours, indices as they are),
 * grey (levels over the grey ramp) or RGB (at most 256 colours, numbered in
 * order of first appearance), each with or without alpha, which must be
 * opaque wherever it is. 0 with the kit's words in error when CUT cannot
 * hold the picture. */
typedef enum CutPixelKind { CUT_PIXELS_INDEXED, CUT_PIXELS_GREY, CUT_PIXELS_RGB } CutPixelKind;
int cut_picture_index(CutPixelKind kind, int alpha, const uint8_t *pixels, uint32_t width,
                      uint32_t height, const uint8_t *colour_map, uint32_t colour_count,
                      CutPicture *picture, char error[CUT_WORDS_SIZE]);

/* Writes the picture as the CUT file at path and its PAL file beside it,
 * through temporaries renamed into place: a save that fails leaves the
 * files that were there. 0 with why in error. */
int cut_picture_write(const char *path, const CutPicture *picture, char error[CUT_WORDS_SIZE]);

#endif
