/*
 * The gdk-pixbuf loader module for Dr. Halo CUT images: GTK programs open
 * CUT files through it in their PAL colours. It is a host of the CUT filter:
 * it describes and loads the file with fltInfo and fltLoad, over the stand-in
 * host core, and turns each row of palette indices into RGB through the
 * palette the filter attaches (the PAL file's, or the grey ramp).
 *
 * The filter finds the PAL file from the CUT file's path, so the loader
 * needs that path:
 *
 *   load (from a FILE *)  the stream's descriptor names the file
 *                         (/proc/self/fd/N, checked to be the same file);
 *   the incremental API   gets bytes only; among the process's open
 *                         descriptors it looks for a regular file named
 *                         *.cut whose content is exactly the bytes
 *                         received, and uses it if there is exactly one.
 *
 * Otherwise the bytes are loaded from a private temporary copy, and the grey
 * ramp applies: a PAL file is never guessed from a name alone.
 */
#define GDK_PIXBUF_ENABLE_BACKEND
#include <gdk-pixbuf/gdk-pixbuf-io.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#undef GDK_PIXBUF_ENABLE_BACKEND

#include <glib/gstdio.h>

#include "boundary/core.h"
#include "boundary/records.h"

#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#define CUT_MIME_TYPE "image/x-dr-halo-cut"

/* ---- loading a CUT file by path ----------------------------------------- */

/* What storeRow answers to stop a load: a row that the pixbuf cannot hold. */
#define ROW_REFUSED (-1000)

typedef struct {
    GdkPixbuf *pixbuf;
    guchar colours[256][3]; /* RGB, from the palette attached before row 0 */
} RowSink;

static int32_t FLT_CALL storeRow(void *hostContext, Bitmap *bitmap, const uint8_t *row,
                                 uint32_t flags, int32_t rowIndex, int32_t rowCount, void *userData)
{
    (void)flags;
    (void)rowCount;
    (void)userData;
    RowSink *sink = hostContext;
    /* Only rows that the pixbuf holds are stored, whatever the filter delivers. */
    if (rowIndex < 0 || rowIndex >= gdk_pixbuf_get_height(sink->pixbuf) ||
        bitmap->width != (uint32_t)gdk_pixbuf_get_width(sink->pixbuf))
        return ROW_REFUSED;
    if (rowIndex == 0) {
        /* The host core gives the attached palette, or the grey ramp when
         * the filter attached none. */
        PaletteColor palette[256];
        memset(palette, 0, sizeof palette);
        coreGetColors(bitmap, 0, 256, palette);
        for (int i = 0; i < 256; ++i) {
            sink->colours[i][0] = palette[i].red;
            sink->colours[i][1] = palette[i].green;
            sink->colours[i][2] = palette[i].blue;
        }
    }
    guchar *pixels = gdk_pixbuf_get_pixels(sink->pixbuf) +
                     (gsize)rowIndex * (gsize)gdk_pixbuf_get_rowstride(sink->pixbuf);
    for (uint32_t x = 0; x < bitmap->width; ++x)
        memcpy(pixels + 3 * x, sink->colours[row[x]], 3);
    return RESULT_SUCCESS;
}

/* A filter result in words, as a GError of GDK_PIXBUF_ERROR. */
static void setResultError(GError **error, int32_t result, const char *path)
{
    switch (result) {
    case RESULT_NO_MEMORY:
        g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
                    "Not enough memory to load the CUT image %s", path);
        break;
    case RESULT_BAD_LINE:
        g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_CORRUPT_IMAGE,
                    "The CUT image %s is damaged: a line record is empty, short or undecodable",
                    path);
        break;
    case RESULT_BAD_FORMAT:
        g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_CORRUPT_IMAGE,
                    "%s is not a CUT image, or it is damaged", path);
        break;
    case RESULT_OPEN_FAILED:
        g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_FAILED,
                    "The CUT image %s cannot be opened", path);
        break;
    default:
        g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_FAILED,
                    "Loading the CUT image %s stopped with code %d", path, (int)result);
        break;
    }
}

typedef struct {
    GdkPixbufModuleSizeFunc sizeFunc;
    GdkPixbufModulePreparedFunc preparedFunc;
    GdkPixbufModuleUpdatedFunc updatedFunc;
    gpointer userData;
} Callbacks;

/* Describes and loads the CUT file at path. With callbacks, reports the size
 * (a size of 0 x 0 asked back means: dimensions only, stop there), the
 * prepared pixbuf and the update. Returns the pixbuf (a new reference), or
 * NULL: with *error set on failure, without when only the size was asked. */
static GdkPixbuf *loadPath(const char *path, const char *shownName, const Callbacks *callbacks,
                           GError **error)
{
    FileHandle file = coreOpen(path, CORE_OPEN_READ, CORE_PERMISSION_READ);
    if (file == NULL) {
        setResultError(error, RESULT_OPEN_FAILED, shownName);
        return NULL;
    }
    FileInfo info;
    memset(&info, 0, sizeof info);
    InfoRequest describe;
    memset(&describe, 0, sizeof describe);
    describe.file = file;
    describe.info = &info;
    const int32_t described = fltInfo(&describe);
    coreClose(file);
    if (described != RESULT_SUCCESS) {
        setResultError(error, described, shownName);
        return NULL;
    }
    if (callbacks != NULL && callbacks->sizeFunc != NULL) {
        gint width = (gint)info.width, height = (gint)info.height;
        callbacks->sizeFunc(&width, &height, callbacks->userData);
        if (width == 0 || height == 0)
            return NULL;
    }
    GdkPixbuf *pixbuf =
        gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, (int)info.width, (int)info.height);
    if (pixbuf == NULL) {
        setResultError(error, RESULT_NO_MEMORY, shownName);
        return NULL;
    }
    gdk_pixbuf_fill(pixbuf, 0);
    if (callbacks != NULL && callbacks->preparedFunc != NULL)
        callbacks->preparedFunc(pixbuf, NULL, callbacks->userData);

    RowSink sink;
    sink.pixbuf = pixbuf;
    Bitmap bitmap;
    memset(&bitmap, 0, sizeof bitmap);
    bitmap.width = info.width;
    bitmap.height = (int32_t)info.height;
    bitmap.bitsPerPixel = 8;
    LoadRequest load;
    memset(&load, 0, sizeof load);
    load.fileName = path;
    load.bitmap = &bitmap;
    load.rowCallback = storeRow;
    load.hostContext = &sink;
    const int32_t loaded = fltLoad(&load);
    if (bitmap.palette != NULL)
        coreFree(bitmap.palette); /* the palette block is the host's */
    if (loaded != RESULT_SUCCESS) {
        setResultError(error, loaded, shownName);
        g_object_unref(pixbuf);
        return NULL;
    }
    if (callbacks != NULL && callbacks->updatedFunc != NULL)
        callbacks->updatedFunc(pixbuf, 0, 0, (int)info.width, (int)info.height,
                               callbacks->userData);
    return pixbuf;
}

/* Loads bytes that have no known file: from a private temporary copy, in a
 * folder of its own so that no PAL file can be beside it. */
static GdkPixbuf *loadBytes(const guint8 *bytes, gsize size, const Callbacks *callbacks,
                            GError **error)
{
    gchar *folder = g_dir_make_tmp("cut-pixbuf-XXXXXX", error);
    if (folder == NULL)
        return NULL;
    gchar *path = g_build_filename(folder, "image.cut", NULL);
    GdkPixbuf *pixbuf = NULL;
    if (g_file_set_contents(path, (const gchar *)bytes, (gssize)size, error))
        pixbuf = loadPath(path, "(data)", callbacks, error);
    g_unlink(path);
    g_rmdir(folder);
    g_free(path);
    g_free(folder);
    return pixbuf;
}

/* ---- which file a descriptor or a stream of bytes is --------------------- */

/* The path of an open descriptor, when it still names that same file. */
static gchar *pathOfDescriptor(int fd)
{
    gchar *link = g_strdup_printf("/proc/self/fd/%d", fd);
    gchar *path = g_file_read_link(link, NULL);
    g_free(link);
    struct stat byDescriptor, byPath;
    if (path != NULL && (fstat(fd, &byDescriptor) != 0 || g_stat(path, &byPath) != 0 ||
                         byDescriptor.st_dev != byPath.st_dev ||
                         byDescriptor.st_ino != byPath.st_ino || !S_ISREG(byPath.st_mode))) {
        g_free(path);
        path = NULL;
    }
    return path;
}

static gboolean namesCutFile(const gchar *path)
{
    const gsize length = strlen(path);
    return length > 4 && g_ascii_strcasecmp(path + length - 4, ".cut") == 0;
}

/* Regular files named *.cut that the process has open. */
static GPtrArray *openCutFiles(void)
{
    GPtrArray *paths = g_ptr_array_new_with_free_func(g_free);
    DIR *descriptors = opendir("/proc/self/fd");
    if (descriptors == NULL)
        return paths;
    const int own = dirfd(descriptors);
    struct dirent *entry;
    while ((entry = readdir(descriptors)) != NULL) {
        char *end = NULL;
        const long fd = strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd == own)
            continue;
        gchar *path = pathOfDescriptor((int)fd);
        if (path == NULL || !namesCutFile(path)) {
            g_free(path);
            continue;
        }
        gboolean known = FALSE;
        for (guint i = 0; i < paths->len; ++i)
            known = known || strcmp(g_ptr_array_index(paths, i), path) == 0;
        if (known)
            g_free(path);
        else
            g_ptr_array_add(paths, path);
    }
    closedir(descriptors);
    return paths;
}

static gboolean holdsExactly(const gchar *path, const guint8 *bytes, gsize size)
{
    gchar *contents = NULL;
    gsize length = 0;
    if (!g_file_get_contents(path, &contents, &length, NULL))
        return FALSE;
    const gboolean same = length == size && memcmp(contents, bytes, size) == 0;
    g_free(contents);
    return same;
}

/* ---- the module's entry points ------------------------------------------ */

static GdkPixbuf *loadFromStream(FILE *stream, GError **error)
{
    gchar *path = pathOfDescriptor(fileno(stream));
    if (path != NULL) {
        GdkPixbuf *pixbuf = loadPath(path, path, NULL, error);
        g_free(path);
        return pixbuf;
    }
    GByteArray *bytes = g_byte_array_new();
    guint8 buffer[65536];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, stream)) > 0)
        g_byte_array_append(bytes, buffer, (guint)got);
    GdkPixbuf *pixbuf = NULL;
    if (ferror(stream))
        g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_FAILED,
                    "Cannot read the CUT image: %s", g_strerror(errno));
    else
        pixbuf = loadBytes(bytes->data, bytes->len, NULL, error);
    g_byte_array_unref(bytes);
    return pixbuf;
}

typedef struct {
    Callbacks callbacks;
    GByteArray *bytes;
    GPtrArray *candidates; /* open *.cut files, found at the first increment */
} Incremental;

static gpointer beginLoad(GdkPixbufModuleSizeFunc sizeFunc,
                          GdkPixbufModulePreparedFunc preparedFunc,
                          GdkPixbufModuleUpdatedFunc updatedFunc, gpointer userData, GError **error)
{
    (void)error;
    Incremental *context = g_new0(Incremental, 1);
    context->callbacks.sizeFunc = sizeFunc;
    context->callbacks.preparedFunc = preparedFunc;
    context->callbacks.updatedFunc = updatedFunc;
    context->callbacks.userData = userData;
    context->bytes = g_byte_array_new();
    return context;
}

static gboolean loadIncrement(gpointer data, const guchar *buffer, guint size, GError **error)
{
    (void)error;
    Incremental *context = data;
    /* Found now, while the file the bytes come from is surely open. */
    if (context->candidates == NULL)
        context->candidates = openCutFiles();
    g_byte_array_append(context->bytes, buffer, size);
    return TRUE;
}

static gboolean stopLoad(gpointer data, GError **error)
{
    Incremental *context = data;
    const gchar *source = NULL;
    guint matches = 0;
    for (guint i = 0; context->candidates != NULL && i < context->candidates->len; ++i) {
        const gchar *path = g_ptr_array_index(context->candidates, i);
        if (holdsExactly(path, context->bytes->data, context->bytes->len)) {
            source = path;
            ++matches;
        }
    }
    GError *failure = NULL;
    GdkPixbuf *pixbuf = matches == 1 ? loadPath(source, source, &context->callbacks, &failure)
                                     : loadBytes(context->bytes->data, context->bytes->len,
                                                 &context->callbacks, &failure);
    const gboolean loaded = failure == NULL;
    if (failure != NULL)
        g_propagate_error(error, failure);
    if (pixbuf != NULL)
        g_object_unref(pixbuf); /* the loader holds its own reference */
    g_byte_array_unref(context->bytes);
    if (context->candidates != NULL)
        g_ptr_array_unref(context->candidates);
    g_free(context);
    return loaded;
}

G_MODULE_EXPORT void fill_vtable(GdkPixbufModule *module);
G_MODULE_EXPORT void fill_info(GdkPixbufFormat *info);

void fill_vtable(GdkPixbufModule *module)
{
    module->load = loadFromStream;
    module->begin_load = beginLoad;
    module->load_increment = loadIncrement;
    module->stop_load = stopLoad;
}

void fill_info(GdkPixbufFormat *info)
{
    /* CUT has no signature: the MIME type, from the name, chooses it. */
    static GdkPixbufModulePattern signature[] = {{NULL, NULL, 0}};
    static gchar *mimeTypes[] = {CUT_MIME_TYPE, NULL};
    static gchar *extensions[] = {"cut", NULL};
    info->name = "cut";
    info->signature = signature;
    info->description = "Dr. Halo CUT image";
    info->mime_types = mimeTypes;
    info->extensions = extensions;
    info->flags = GDK_PIXBUF_FORMAT_THREADSAFE;
    info->license = "MIT";
}
