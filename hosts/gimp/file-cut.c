/* The GIMP 2.10 file plug-in for Dr. Halo CUT images: its procedures, and
 * the moves of pixels between GIMP's images and cut_picture.c's.
 *
 *   file-cut-load        (run-mode, filename, raw-filename) -> image
 *   file-cut-load-thumb  (filename, thumb-size) -> image, image-width, image-height
 *   file-cut-save        (run-mode, image, drawable, filename, raw-filename)
 *
 * Loading gives an indexed image in the PAL file's colours, or the grey
 * ramp with a message saying why; a damaged or cut-short file gives the
 * rows before the damage, with a message. Saving writes the CUT file and
 * its PAL file beside it. */
#include "cut_picture.h"

#include <libgimp/gimp.h>
#include <libgimp/gimpui.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Connects GIMP's procedure calls to cut_picture.c: query() registers three procedures under these
   names, and run() compares the called name with the same strings to choose load(),
   load_thumbnail() or save(). Loading goes from file to CutPicture to a new GIMP image; saving
   goes from drawable to pixel buffer to CutPicture to files. Helpers report failure by a status or
   0, and run() turns that into the values GIMP receives. Nothing carries over from one call to the
   next except the static result array, which run() fills afresh. */
#define LOAD_PROCEDURE "file-cut-load"
#define THUMB_PROCEDURE "file-cut-load-thumb"
#define SAVE_PROCEDURE "file-cut-save"
#define MIME_TYPE "image/x-dr-halo-cut"

static void query(void);
static void run(const gchar *name, gint parameter_count, const GimpParam *parameters,
                gint *result_count, GimpParam **results);

/* The slots are init, quit, query and run; the first two are NULL because there is nothing to set
   up or tear down. GIMP calls query() to learn what the plug-in offers and run() for an actual
   call, so run() cannot count on anything query() left in memory. */
const GimpPlugInInfo PLUG_IN_INFO = {NULL, NULL, query, run};

MAIN()

static void query(void)
{
    /* GIMP calls a load handler with these three arguments in this order, and run() reads them by
       position: the filename is parameters[1]. A change here has to be matched there. */
    static const GimpParamDef load_arguments[] = {
        {GIMP_PDB_INT32, "run-mode",
         "The run mode { RUN-INTERACTIVE (0), RUN-NONINTERACTIVE (1) }"},
        {GIMP_PDB_STRING, "filename", "The name of the CUT file to load"},
        {GIMP_PDB_STRING, "raw-filename", "The name as entered"},
    };
    static const GimpParamDef load_results[] = {
        {GIMP_PDB_IMAGE, "image", "The indexed image, in the PAL file's colours"},
    };
    static const GimpParamDef thumb_arguments[] = {
        {GIMP_PDB_STRING, "filename", "The name of the CUT file"},
        {GIMP_PDB_INT32, "thumb-size", "The largest width or height of the preview"},
    };
    /* Same order as values[1] to values[3] in run(), after the status in values[0]. The width and
       height are those of the full picture, not of the preview. */
    static const GimpParamDef thumb_results[] = {
        {GIMP_PDB_IMAGE, "image", "The preview"},
        {GIMP_PDB_INT32, "image-width", "The picture's width"},
        {GIMP_PDB_INT32, "image-height", "The picture's height"},
    };
    static const GimpParamDef save_arguments[] = {
        {GIMP_PDB_INT32, "run-mode",
         "The run mode { RUN-INTERACTIVE (0), RUN-NONINTERACTIVE (1) }"},
        {GIMP_PDB_IMAGE, "image", "The image to export"},
        {GIMP_PDB_DRAWABLE, "drawable", "The drawable to export"},
        {GIMP_PDB_STRING, "filename", "The name of the CUT file; its PAL file goes beside it"},
        {GIMP_PDB_STRING, "raw-filename", "The name as entered"},
    };

    gimp_install_procedure(
        LOAD_PROCEDURE, "Loads a Dr. Halo CUT image with the colours of its PAL file",
        "Opens a Dr. Halo CUT image as an indexed image, in the colours of the PAL file beside "
        "it (the name with .PAL, found ignoring case), or in shades of grey with a message "
        "saying why there are none. Of a damaged or cut-short file it opens the rows before the "
        "damage, with a message; a file that is no CUT file, or is larger than the filter's "
        "limit, is refused in the filter's words.",
        "The cutfilter authors", "The cutfilter authors", "2026", "Dr. Halo CUT image", NULL,
        GIMP_PLUGIN, G_N_ELEMENTS(load_arguments), G_N_ELEMENTS(load_results), load_arguments,
        load_results);
    gimp_install_procedure(THUMB_PROCEDURE, "Loads a small preview of a Dr. Halo CUT image",
                           "Made smaller by the filter as the rows come, in the PAL file's "
                           "colours.",
                           "The cutfilter authors", "The cutfilter authors", "2026", NULL, NULL,
                           GIMP_PLUGIN, G_N_ELEMENTS(thumb_arguments), G_N_ELEMENTS(thumb_results),
                           thumb_arguments, thumb_results);
    /* The type list names what save() can turn into a CutPixelKind; the asterisk admits each type
       with or without alpha. An image with an alpha channel thus gets as far as
       cut_picture_index(), which decides by its pixels. */
    gimp_install_procedure(
        SAVE_PROCEDURE, "Exports an image as a Dr. Halo CUT file and its PAL file",
        "Writes the CUT file and, beside it, its PAL file (the name with .PAL), both or neither: "
        "a refused or failed export leaves the files that were there. Indexed and grey images "
        "are written exactly; RGB images of at most 256 colours too, numbered in order of first "
        "appearance. More colours, or transparent pixels, are refused.",
        "The cutfilter authors", "The cutfilter authors", "2026", "Dr. Halo CUT image",
        "INDEXED*, GRAY*, RGB*", GIMP_PLUGIN, G_N_ELEMENTS(save_arguments), 0, save_arguments,
        NULL);

    /* Handlers refer to procedures by name, so these registrations have to follow the
       gimp_install_procedure() calls above. */
    gimp_register_file_handler_mime(LOAD_PROCEDURE, MIME_TYPE);
    /* CUT has no magic number: files are known by their name. */
    gimp_register_load_handler(LOAD_PROCEDURE, "cut", "");
    gimp_register_thumbnail_loader(LOAD_PROCEDURE, THUMB_PROCEDURE);
    gimp_register_file_handler_mime(SAVE_PROCEDURE, MIME_TYPE);
    gimp_register_save_handler(SAVE_PROCEDURE, "cut", "");
}

/* An indexed image of the picture, with its colours as the colour map. */
static gint32 image_of(const CutPicture *picture, const gchar *filename)
{
    const gint32 image = gimp_image_new(picture->width, picture->height, GIMP_INDEXED);
    gimp_image_set_filename(image, filename);
    /* 256 entries of three bytes, 768 in all, passed as one run because the rows of
       colours[256][3] lie next to each other. */
    gimp_image_set_colormap(image, &picture->colours[0][0], 256);
    const gint32 layer = gimp_layer_new(image, "Background", picture->width, picture->height,
                                        GIMP_INDEXED_IMAGE, 100, GIMP_LAYER_MODE_NORMAL);
    /* Parent -1 and position 0 put the layer at the top level of the image's stack. */
    gimp_image_insert_layer(image, layer, -1, 0);
    GeglBuffer *buffer = gimp_drawable_get_buffer(layer);
    /* The layer's own indexed format makes GEGL store the bytes as indices, with no colour
       conversion. The automatic row stride is width x 1 byte, which matches the packed rows of
       picture->indices. */
    gegl_buffer_set(buffer, GEGL_RECTANGLE(0, 0, picture->width, picture->height), 0,
                    gimp_drawable_get_format(layer), picture->indices, GEGL_AUTO_ROWSTRIDE);
    /* Dropping the reference also flushes the written pixels to GIMP, so it has to come before the
       image is handed back. */
    g_object_unref(buffer);
    return image;
}

/* Sets *image only on success. Grey-ramp colours or missing rows still count as success: the user
   gets the image, and a message for each note that is not empty, so one file can give two. */
static GimpPDBStatusType load(const gchar *filename, gint32 *image)
{
    CutPicture picture;
    char error[CUT_WORDS_SIZE];
    if (!cut_picture_read(filename, &picture, error)) {
        /* The filename is in the file system's encoding; it is converted for display, while the
           file itself is opened by the unconverted name. */
        g_message("%s: %s", gimp_filename_to_utf8(filename), error);
        return GIMP_PDB_EXECUTION_ERROR;
    }
    *image = image_of(&picture, filename);
    free(picture.indices);
    if (picture.palette_note[0] != '\0')
        g_message("%s: %s", gimp_filename_to_utf8(filename), picture.palette_note);
    if (picture.damage_note[0] != '\0')
        g_message("%s: %s; the rows below it are index 0", gimp_filename_to_utf8(filename),
                  picture.damage_note);
    return GIMP_PDB_SUCCESS;
}

/* Gives an RGB image of the reduced picture, while width and height receive the size of the full
   one, straight from cut_picture_thumbnail(). */
static GimpPDBStatusType load_thumbnail(const gchar *filename, gint side, gint32 *image,
                                        guint32 *width, guint32 *height)
{
    uint8_t *rgb;
    uint32_t thumb_width, thumb_height;
    char error[CUT_WORDS_SIZE];
    /* A size of 0 or less becomes 1. Without the test, -1 would turn into 4294967295 in the cast
       and ask for a practically unlimited preview. */
    if (!cut_picture_thumbnail(filename, side > 0 ? (uint32_t)side : 1, &rgb, &thumb_width,
                               &thumb_height, width, height, error)) {
        g_message("%s: %s", gimp_filename_to_utf8(filename), error);
        return GIMP_PDB_EXECUTION_ERROR;
    }
    *image = gimp_image_new(thumb_width, thumb_height, GIMP_RGB);
    const gint32 layer = gimp_layer_new(*image, "Background", thumb_width, thumb_height,
                                        GIMP_RGB_IMAGE, 100, GIMP_LAYER_MODE_NORMAL);
    gimp_image_insert_layer(*image, layer, -1, 0);
    GeglBuffer *buffer = gimp_drawable_get_buffer(layer);
    /* The data is packed 8-bit RGB, so the automatic stride is three bytes a pixel: 384 for a
       preview 128 wide. */
    gegl_buffer_set(buffer, GEGL_RECTANGLE(0, 0, thumb_width, thumb_height), 0,
                    babl_format("R'G'B' u8"), rgb, GEGL_AUTO_ROWSTRIDE);
    g_object_unref(buffer);
    free(rgb);
    return GIMP_PDB_SUCCESS;
}

/* The drawable's pixels as cut_picture.c takes them: indices (with alpha)
 * for an indexed image, 8-bit grey or RGB (with alpha) otherwise. */
static int save(gint32 image, gint32 drawable, const gchar *filename, char error[CUT_WORDS_SIZE])
{
    const GimpImageType type = gimp_drawable_type(drawable);
    const int alpha = gimp_drawable_has_alpha(drawable);
    const uint32_t width = (uint32_t)gimp_drawable_width(drawable);
    const uint32_t height = (uint32_t)gimp_drawable_height(drawable);
    CutPixelKind kind;
    const Babl *format;
    if (type == GIMP_INDEXED_IMAGE || type == GIMP_INDEXEDA_IMAGE) {
        kind = CUT_PIXELS_INDEXED;
        /* The drawable's own format keeps the indices as they are; asking for an RGB or grey
           format would convert them to colours and lose the numbering. */
        format = gimp_drawable_get_format(drawable);
    } else if (type == GIMP_GRAY_IMAGE || type == GIMP_GRAYA_IMAGE) {
        kind = CUT_PIXELS_GREY;
        /* Naming an 8-bit format has babl convert images of higher precision, so
           cut_picture_index() gets one byte a channel whatever the image's depth. */
        format = babl_format(alpha ? "Y'A u8" : "Y' u8");
    } else {
        kind = CUT_PIXELS_RGB;
        format = babl_format(alpha ? "R'G'B'A u8" : "R'G'B' u8");
    }
    /* The cast comes first so that the product is formed in size_t: 40000 x 40000 pixels of four
       bytes are 6400000000, more than 32 bits hold. */
    const size_t bytes = (size_t)width * height * babl_format_get_bytes_per_pixel(format);
    /* malloc(0) may return NULL, which the next test would report as a lack of memory. */
    uint8_t *pixels = malloc(bytes != 0 ? bytes : 1);
    if (pixels == NULL) {
        snprintf(error, CUT_WORDS_SIZE, "not enough memory for the image's pixels");
        return 0;
    }
    GeglBuffer *buffer = gimp_drawable_get_buffer(drawable);
    /* The rectangle is in the drawable's own coordinates, so a layer's offset within the image
       plays no part. */
    gegl_buffer_get(buffer, GEGL_RECTANGLE(0, 0, width, height), 1.0, format, pixels,
                    GEGL_AUTO_ROWSTRIDE, GEGL_ABYSS_NONE);
    g_object_unref(buffer);
    gint colour_count = 0;
    /* The colour map belongs to the image, not the drawable, which is the one use of the image
       argument here. Grey and RGB pass NULL with a count of 0. */
    guchar *colour_map =
        kind == CUT_PIXELS_INDEXED ? gimp_image_get_colormap(image, &colour_count) : NULL;
    CutPicture picture;
    int done = cut_picture_index(kind, alpha, pixels, width, height, colour_map,
                                 (uint32_t)colour_count, &picture, error);
    /* The colour map is GLib memory and goes to g_free(), which accepts NULL; the pixels came from
       malloc() and go to free(). */
    g_free(colour_map);
    free(pixels);
    if (done)
        done = cut_picture_write(filename, &picture, error);
    free(picture.indices);
    return done;
}

/* Answers one procedure call. values[0] holds the status and is filled last; the branches add
   further values and raise *result_count, which counts the status too. */
static void run(const gchar *name, gint parameter_count, const GimpParam *parameters,
                gint *result_count, GimpParam **results)
{
    /* Static because GIMP reads the array after run() has returned. Four entries fit the longest
       answer, the thumbnail's: status, image, width and height. */
    static GimpParam values[4];
    /* Stays in force when no branch matches: an unknown name, or fewer parameters than the branch
       requires. */
    GimpPDBStatusType status = GIMP_PDB_CALLING_ERROR;
    *result_count = 1;
    *results = values;
    /* Has to run before the helpers use GEGL buffers or babl formats. */
    gegl_init(NULL, NULL);

    if (strcmp(name, LOAD_PROCEDURE) == 0 && parameter_count >= 3) {
        gint32 image = -1;
        status = load(parameters[1].data.d_string, &image);
        if (status == GIMP_PDB_SUCCESS) {
            *result_count = 2;
            values[1].type = GIMP_PDB_IMAGE;
            values[1].data.d_image = image;
        }
    } else if (strcmp(name, THUMB_PROCEDURE) == 0 && parameter_count >= 2) {
        gint32 image = -1;
        guint32 width = 0, height = 0;
        status = load_thumbnail(parameters[0].data.d_string, parameters[1].data.d_int32, &image,
                                &width, &height);
        if (status == GIMP_PDB_SUCCESS) {
            *result_count = 4;
            values[1].type = GIMP_PDB_IMAGE;
            values[1].data.d_image = image;
            values[2].type = GIMP_PDB_INT32;
            values[2].data.d_int32 = (gint32)width;
            values[3].type = GIMP_PDB_INT32;
            values[3].data.d_int32 = (gint32)height;
        }
    } else if (strcmp(name, SAVE_PROCEDURE) == 0 && parameter_count >= 4) {
        const GimpRunMode mode = (GimpRunMode)parameters[0].data.d_int32;
        /* Local copies, because gimp_export_image() may overwrite both ids with those of a
           temporary copy. */
        gint32 image = parameters[1].data.d_int32;
        gint32 drawable = parameters[2].data.d_int32;
        GimpExportReturn exported = GIMP_EXPORT_IGNORE;
        if (mode != GIMP_RUN_NONINTERACTIVE) {
            /* The visible image as one layer, as other single-layer formats ask. */
            gimp_ui_init("file-cut", FALSE);
            /* Alpha is declared as supported so that GIMP does not flatten transparency away
               unasked; cut_picture_index() then refuses pixels that are not opaque. */
            exported = gimp_export_image(&image, &drawable, "CUT",
                                         GIMP_EXPORT_CAN_HANDLE_RGB | GIMP_EXPORT_CAN_HANDLE_GRAY |
                                             GIMP_EXPORT_CAN_HANDLE_INDEXED |
                                             GIMP_EXPORT_CAN_HANDLE_ALPHA);
        }
        if (exported == GIMP_EXPORT_CANCEL) {
            status = GIMP_PDB_CANCEL;
        } else {
            char error[CUT_WORDS_SIZE];
            status = save(image, drawable, parameters[3].data.d_string, error)
                         ? GIMP_PDB_SUCCESS
                         : GIMP_PDB_EXECUTION_ERROR;
            if (status != GIMP_PDB_SUCCESS) {
                /* Non-interactive callers get the words as the error message. */
                g_message("%s: %s", gimp_filename_to_utf8(parameters[3].data.d_string), error);
                *result_count = 2;
                values[1].type = GIMP_PDB_STRING;
                /* A copy on the heap, since error ends with this block while GIMP reads the string
                   after run() returns. */
                values[1].data.d_string = g_strdup(error);
            }
        }
        /* Only GIMP_EXPORT_EXPORT means that image now names a temporary copy, deleted whether or
           not the save succeeded. After GIMP_EXPORT_IGNORE or a cancel it is still the caller's
           image and has to stay. */
        if (exported == GIMP_EXPORT_EXPORT)
            gimp_image_delete(image);
    }
    values[0].type = GIMP_PDB_STATUS;
    values[0].data.d_status = status;
}
