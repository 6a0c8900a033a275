/* The plug-in's work in the host kit's terms: reading, indexing and writing
 * a CUT picture, with the kit's words for every refusal. */
#include "cut_picture.h"

#include <cutfilter/host.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* What made the file unreadable, in the kit's words. */
static void describe_failure(int32_t result, int open_error, char error[CUT_WORDS_SIZE])
{
    if (result == RESULT_OPEN_FAILED)
        cutkitOpenText(open_error, error, CUT_WORDS_SIZE);
    else
        cutkitResultText(result, 0, error, CUT_WORDS_SIZE);
}

/* Describes the file and checks its size against the kit's limit. */
static int describe_within_limit(const char *path, CutkitDescription *description,
                                 CutkitDamage *held, char error[CUT_WORDS_SIZE])
{
    /* Stays 0 unless the kit sets it; describe_failure uses it only for RESULT_OPEN_FAILED. */
    int open_error = 0;
    const int32_t described = cutkitDescribeHeld(path, description, held, &open_error);
    if (described != RESULT_SUCCESS) {
        describe_failure(described, open_error, error);
        return 0;
    }
    /* Checked before the caller allocates, so a header with a huge size costs no memory. */
    if (cutkitCheckSize(description->width, description->height, 0) != RESULT_SUCCESS) {
        cutkitSizeText(description->width, description->height, 0, error, CUT_WORDS_SIZE);
        return 0;
    }
    return 1;
}

/* The note is left empty when the colours came from a PAL file; any other source is put in the
   kit's words. */
static void note_palette(const CutkitPalette *palette, char note[CUT_WORDS_SIZE])
{
    note[0] = '\0';
    if (palette->source != CUTKIT_PALETTE_FILE)
        cutkitPaletteText(palette, note, CUT_WORDS_SIZE);
}

/* Returns 1 with picture->indices allocated, one byte per pixel without row padding, for the
   caller to free. Returns 0 with indices NULL and the reason in error. A file damaged after its
   first row still counts as read, and damage_note carries the kit's words about it. */
int cut_picture_read(const char *path, CutPicture *picture, char error[CUT_WORDS_SIZE])
{
    memset(picture, 0, sizeof *picture);
    CutkitDescription description;
    CutkitDamage held;
    if (!describe_within_limit(path, &description, &held, error))
        return 0;
    /* Widened before the multiplication, so that the product is not cut to 32 bits where size_t is
       wider. */
    const size_t bytes = (size_t)description.width * description.height;
    picture->indices = malloc(bytes);
    if (picture->indices == NULL) {
        cutkitResultText(RESULT_NO_MEMORY, 0, error, CUT_WORDS_SIZE);
        return 0;
    }
    CutkitPalette palette;
    CutkitDamage damage;
    const int32_t loaded =
        cutkitLoadInto(path, description.width, description.height, picture->indices,
                       description.width, &palette, &damage, 1);
    /* A file whose first row is already damaged holds nothing to show. */
    if (loaded != RESULT_SUCCESS || (damage.result != RESULT_SUCCESS && damage.row == 0)) {
        /* The damage text is preferred, as it can tell more than the bare result. */
        if (damage.result != RESULT_SUCCESS)
            cutkitDamageText(&damage, error, CUT_WORDS_SIZE);
        else
            describe_failure(loaded, 0, error);
        free(picture->indices);
        picture->indices = NULL;
        return 0;
    }
    picture->width = description.width;
    picture->height = description.height;
    memcpy(picture->colours, palette.colours, sizeof picture->colours);
    note_palette(&palette, picture->palette_note);
    cutkitDamageText(&damage, picture->damage_note, CUT_WORDS_SIZE);
    return 1;
}

/* Makes a picture whose longer side is at most side, never larger than the original. On success
   *rgb holds 3 bytes per pixel without row padding and is the caller's to free; on failure it is
   NULL. The full size is given as well, since the scaled one no longer tells it. */
int cut_picture_thumbnail(const char *path, uint32_t side, uint8_t **rgb, uint32_t *width,
                          uint32_t *height, uint32_t *full_width, uint32_t *full_height,
                          char error[CUT_WORDS_SIZE])
{
    *rgb = NULL;
    int open_error = 0;
    CutkitDescription description;
    CutkitDamage held;
    const int32_t described = cutkitDescribeHeld(path, &description, &held, &open_error);
    if (described != RESULT_SUCCESS) {
        describe_failure(described, open_error, error);
        return 0;
    }
    /* Both sides are scaled by side / longer, rounded down: 640 x 200 with side 128 gives 128 x
       40. The product is made in 64 bits so that it cannot overflow. */
    const uint32_t longer =
        description.width > description.height ? description.width : description.height;
    if (side == 0)
        side = 1;
    *width = longer <= side ? description.width
                            : (uint32_t)((uint64_t)description.width * side / longer);
    *height = longer <= side ? description.height
                             : (uint32_t)((uint64_t)description.height * side / longer);
    /* A very narrow picture can round down to nothing: 1000 x 2 with side 128 gives a height of
       256 / 1000, which is 0 and becomes 1. */
    if (*width == 0)
        *width = 1;
    if (*height == 0)
        *height = 1;
    *full_width = description.width;
    *full_height = description.height;
    *rgb = malloc((size_t)3 * *width * *height);
    if (*rgb == NULL) {
        cutkitResultText(RESULT_NO_MEMORY, 0, error, CUT_WORDS_SIZE);
        return 0;
    }
    CutkitPalette palette;
    CutkitDamage damage;
    const int32_t loaded = cutkitLoadScaled(path, description.width, description.height, *width,
                                            *height, *rgb, (size_t)3 * *width, &palette, &damage);
    /* Only the result decides here; damage is not looked at, so a damaged file that the kit still
       loads gives a thumbnail without a note. */
    if (loaded != RESULT_SUCCESS) {
        describe_failure(loaded, 0, error);
        free(*rgb);
        *rgb = NULL;
        return 0;
    }
    return 1;
}

/* Why CUT cannot hold the picture, with what to do about it in GIMP. */
static int refuse(int32_t refusal, char error[CUT_WORDS_SIZE])
{
    char words[160]; /* the kit's refusals are a few words */
    cutkitRefusalText(refusal, words, sizeof words);
    const char *hint =
        refusal == CUTKIT_REFUSED_TRANSPARENCY
            ? "remove the alpha channel (Layer → Transparency → Remove Alpha Channel)"
            : "make it indexed first (Image → Mode → Indexed)";
    /* The kit's words must read on from "The image". The 0 returned lets a caller pass the refusal
       straight on as its own failure. */
    snprintf(error, CUT_WORDS_SIZE, "The image %s; %s.", words, hint);
    return 0;
}

/* Turns pixels, packed without row padding, into one index per pixel and a colour table. On
   success picture->indices is the caller's to free; on failure it is NULL and error says why.
   colour_map is read only for indexed pixels. */
int cut_picture_index(CutPixelKind kind, int alpha, const uint8_t *pixels, uint32_t width,
                      uint32_t height, const uint8_t *colour_map, uint32_t colour_count,
                      CutPicture *picture, char error[CUT_WORDS_SIZE])
{
    memset(picture, 0, sizeof *picture);
    const size_t count = (size_t)width * height;
    /* Bytes from one pixel to the next: 1 for grey or indexed, 3 for RGB, and one more when there
       is alpha. */
    const uint32_t channels = (kind == CUT_PIXELS_RGB ? 3 : 1) + (alpha ? 1 : 0);
    /* malloc(0) may return NULL, which would be taken for a lack of memory. */
    picture->indices = malloc(count != 0 ? count : 1);
    if (picture->indices == NULL) {
        cutkitResultText(RESULT_NO_MEMORY, 1, error, CUT_WORDS_SIZE);
        return 0;
    }
    picture->width = width;
    picture->height = height;
    /* For grey and indexed pixels alpha is the second byte, and a single value other than 255
       refuses the picture. RGB is left to cutkitIndexColours, which is told the channel count. */
    for (size_t i = 0; alpha && kind != CUT_PIXELS_RGB && i < count; ++i)
        if (pixels[i * channels + 1] != 255) {
            free(picture->indices);
            picture->indices = NULL;
            return refuse(CUTKIT_REFUSED_TRANSPARENCY, error);
        }
    if (kind == CUT_PIXELS_INDEXED) {
        /* The indices are kept as they are, so unused and repeated colours in the map keep their
           places. */
        for (size_t i = 0; i < count; ++i)
            picture->indices[i] = pixels[i * channels];
        /* Keeps the copy to 768 bytes. With fewer colours the remaining entries stay black from
           the memset. */
        if (colour_count > 256)
            colour_count = 256;
        memcpy(picture->colours, colour_map, (size_t)3 * colour_count);
        return 1;
    }
    CutkitIndexing indexing;
    memset(&indexing, 0, sizeof indexing);
    int indexed;
    /* The grey levels are first copied out without their alpha bytes, as cutkitIndexGrey is given
       no channel count. */
    if (kind == CUT_PIXELS_GREY) {
        uint8_t *levels = malloc(count != 0 ? count : 1);
        indexed = levels != NULL;
        for (size_t i = 0; indexed && i < count; ++i)
            levels[i] = pixels[i * channels];
        indexed =
            indexed && cutkitIndexGrey(&indexing, levels, (uint32_t)count, 8, -1, picture->indices);
        free(levels);
    } else {
        indexed =
            cutkitIndexColours(&indexing, pixels, (uint32_t)count, channels, 8, picture->indices);
    }
    if (!indexed) {
        free(picture->indices);
        picture->indices = NULL;
        /* No refusal noted means that the levels could not be allocated, so the words are about
           memory and not about the picture. */
        if (indexing.refusal == 0) {
            cutkitResultText(RESULT_NO_MEMORY, 1, error, CUT_WORDS_SIZE);
            return 0;
        }
        return refuse(indexing.refusal, error);
    }
    memcpy(picture->colours, indexing.colours, sizeof picture->colours);
    return 1;
}

/* The width is also passed as the distance between rows, so indices must be packed as the
   functions above leave it. The picture is only read and stays the caller's. */
int cut_picture_write(const char *path, const CutPicture *picture, char error[CUT_WORDS_SIZE])
{
    const int32_t saved = cutkitSaveFrom(path, picture->width, picture->height, picture->indices,
                                         picture->width, picture->colours, 1);
    if (saved == RESULT_SUCCESS)
        return 1;
    cutkitResultText(saved, 1, error, CUT_WORDS_SIZE);
    return 0;
}
