/*
 * The gdk-pixbuf loader module for Dr. Halo CUT images: GTK programs open
 * CUT files through it in their PAL colours. It is a host of the CUT filter:
 * it describes and loads the file through the host kit, and turns each row of
 * palette indices into RGB through the colours the kit gives (the PAL
 * file's, or the grey ramp).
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
 *                         A file shorter than gdk-pixbuf's first read
 *                         (4 KiB) is closed before the module sees it
 *                         (gdk_pixbuf_new_from_file_at_size, thumbnailers):
 *                         then the *.cut files (names or file: URIs) on
 *                         the process's command line are the candidates,
 *                         under the same rule.
 *
 * Otherwise the bytes are loaded from a private temporary copy, and the grey
 * ramp applies: a PAL file is never guessed from a name alone.
 */
#define GDK_PIXBUF_ENABLE_BACKEND
#include <gdk-pixbuf/gdk-pixbuf-io.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#undef GDK_PIXBUF_ENABLE_BACKEND

#include <glib/gstdio.h>

#include <cutfilter/host.h>

#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#define CUT_MIME_TYPE "image/x-dr-halo-cut"

/* ---- loading a CUT file by path ----------------------------------------- */

typedef struct {
    GdkPixbuf *pixbuf;
    guchar *pixels;
    gsize stride;
    const CutkitPalette *palette; /* its colours are there before row 0 */
    guint32 colours[256];         /* each as 4 bytes: red, green, blue, 0 */
    gboolean coloursMade;
    uint32_t rowsStored;
    uint32_t height;
} RowSink;

/* The kit hands exactly the rows of the size described, each as wide, in
 * order. Each pixel is one 4-byte store of its colour, whose fourth byte
 * the next pixel overwrites; the last is 3 bytes, as a pixbuf's last row
 * ends there. */
static int storeRow(void *context, uint32_t rowIndex, const uint8_t *row, uint32_t width)
{
    RowSink *sink = context;
    if (!sink->coloursMade) {
        for (int i = 0; i < 256; ++i) {
            const guint8 rgbx[4] = {sink->palette->colours[i][0], sink->palette->colours[i][1],
                                    sink->palette->colours[i][2], 0};
            memcpy(&sink->colours[i], rgbx, 4);
        }
        sink->coloursMade = TRUE;
    }
    guchar *pixels = sink->pixels + (gsize)rowIndex * sink->stride;
    for (uint32_t x = 0; x + 1 < width; ++x)
        memcpy(pixels + 3 * x, &sink->colours[row[x]], 4);
    memcpy(pixels + 3 * (width - 1), &sink->colours[row[width - 1]], 3);
    /* A row's padding is zero, as the pixbuf is no longer cleared first
     * (the last row has none). */
    if (rowIndex + 1 < sink->height)
        memset(pixels + 3 * (gsize)width, 0, sink->stride - 3 * (gsize)width);
    sink->rowsStored = rowIndex + 1;
    return 1;
}

/* A result of the kit, in its words, as a GError of GDK_PIXBUF_ERROR. */
static void setResultError(GError **error, int32_t result, int openError, const char *path)
{
    char words[256];
    if (result == RESULT_OPEN_FAILED)
        cutkitOpenText(openError, words, sizeof words);
    else
        cutkitResultText(result, 0, words, sizeof words);
    const int code = result == RESULT_NO_MEMORY ? GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY
                     : result == RESULT_BAD_LINE || result == RESULT_BAD_FORMAT
                         ? GDK_PIXBUF_ERROR_CORRUPT_IMAGE
                         : GDK_PIXBUF_ERROR_FAILED;
    g_set_error(error, GDK_PIXBUF_ERROR, code, "%s: %s", path, words);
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
 * NULL: with *error set on failure, without when only the size was asked.
 * Where the colours came from is the pixbuf's option "cut::palette". */
static GdkPixbuf *loadPath(const char *path, const char *shownName, const Callbacks *callbacks,
                           GError **error)
{
    CutkitDescription description;
    CutkitDamage held;
    int openError = 0;
    const int32_t described = cutkitDescribeHeld(path, &description, &held, &openError);
    if (described != RESULT_SUCCESS) {
        setResultError(error, described, openError, shownName);
        return NULL;
    }
    /* The size the caller asks for: smaller is made by scaling as the rows
     * come, never larger (gdk-pixbuf scales up itself). */
    guint outputWidth = description.width, outputHeight = description.height;
    if (callbacks != NULL && callbacks->sizeFunc != NULL) {
        gint width = (gint)description.width, height = (gint)description.height;
        callbacks->sizeFunc(&width, &height, callbacks->userData);
        if (width == 0 || height == 0)
            return NULL;
        if (width > 0 && height > 0 && (guint)width <= description.width &&
            (guint)height <= description.height) {
            outputWidth = (guint)width;
            outputHeight = (guint)height;
        }
    }
    const gboolean scaled = outputWidth != description.width || outputHeight != description.height;
    if (cutkitCheckSize(outputWidth, outputHeight, 0) != RESULT_SUCCESS) {
        char words[256];
        cutkitSizeText(outputWidth, outputHeight, 0, words, sizeof words);
        g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY, "%s: %s",
                    shownName, words);
        return NULL;
    }
    GdkPixbuf *pixbuf =
        gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, (int)outputWidth, (int)outputHeight);
    if (pixbuf == NULL) {
        setResultError(error, RESULT_NO_MEMORY, 0, shownName);
        return NULL;
    }
    /* Black where no row has come yet, for a caller that sees the pixbuf
     * before it is whole, and for a smaller size; otherwise only the rows
     * a damaged file did not give are made black, after the load. */
    const gboolean seenEarly = callbacks != NULL && callbacks->preparedFunc != NULL;
    if (seenEarly || scaled)
        gdk_pixbuf_fill(pixbuf, 0);
    if (seenEarly)
        callbacks->preparedFunc(pixbuf, NULL, callbacks->userData);

    /* The rows a damaged or cut-short file holds, the rest black: a viewer
     * that took the pixbuf when it was prepared shows them, and the error
     * says where and why they end, as gdk-pixbuf's PNG loader does with a
     * PNG cut short. */
    CutkitPalette *palette = g_new0(CutkitPalette, 1);
    RowSink *sink = g_new0(RowSink, 1);
    sink->pixbuf = pixbuf;
    sink->pixels = gdk_pixbuf_get_pixels(pixbuf);
    sink->stride = (gsize)gdk_pixbuf_get_rowstride(pixbuf);
    sink->palette = palette;
    sink->height = outputHeight;
    CutkitDamage damage;
    /* A smaller size is made by the kit from the rows as they come, so
     * memory is the output's and a row, whatever the picture's size. */
    const int32_t loaded =
        scaled ? cutkitLoadScaled(path, description.width, description.height, outputWidth,
                                  outputHeight, gdk_pixbuf_get_pixels(pixbuf),
                                  (size_t)gdk_pixbuf_get_rowstride(pixbuf), palette, &damage)
               : cutkitLoadRescued(path, description.width, description.height, storeRow, sink,
                                   palette, &damage, 1);
    if (!seenEarly && !scaled && loaded == RESULT_SUCCESS && sink->rowsStored < outputHeight) {
        guchar *rest = sink->pixels + (gsize)sink->rowsStored * sink->stride;
        const gsize end = (gsize)(outputHeight - 1) * sink->stride + 3 * (gsize)outputWidth;
        memset(rest, 0, end - (gsize)sink->rowsStored * sink->stride);
    }
    g_free(sink);
    if (loaded != RESULT_SUCCESS) {
        setResultError(error, loaded, 0, shownName);
        g_object_unref(pixbuf);
        g_free(palette);
        return NULL;
    }
    char words[CUTKIT_PATH_SIZE + 128];
    cutkitPaletteText(palette, words, sizeof words);
    gdk_pixbuf_set_option(pixbuf, "cut::palette", words);
    g_free(palette);
    if (callbacks != NULL && callbacks->updatedFunc != NULL)
        callbacks->updatedFunc(pixbuf, 0, 0, (int)outputWidth, (int)outputHeight,
                               callbacks->userData);
    if (damage.result != RESULT_SUCCESS) {
        cutkitDamageText(&damage, words, sizeof words);
        g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_CORRUPT_IMAGE, "%s: %s", shownName,
                    words);
        g_object_unref(pixbuf);
        return NULL;
    }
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

/* Regular files named *.cut that the process's command line names, as a
 * path or a file: URI (gdk-pixbuf-thumbnailer -s 128 IN OUT). */
static GPtrArray *commandLineCutFiles(void)
{
    GPtrArray *paths = g_ptr_array_new_with_free_func(g_free);
    gchar *line = NULL;
    gsize length = 0;
    if (!g_file_get_contents("/proc/self/cmdline", &line, &length, NULL))
        return paths;
    for (gsize at = 0; at < length; at += strlen(line + at) + 1) {
        const gchar *argument = line + at;
        gchar *path = g_str_has_prefix(argument, "file:")
                          ? g_filename_from_uri(argument, NULL, NULL)
                          : g_canonicalize_filename(argument, NULL);
        if (path != NULL && namesCutFile(path) && g_file_test(path, G_FILE_TEST_IS_REGULAR))
            g_ptr_array_add(paths, path);
        else
            g_free(path);
    }
    g_free(line);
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

/* The one candidate that holds exactly the bytes, or NULL. */
static const gchar *onlyHolder(GPtrArray *candidates, const GByteArray *bytes)
{
    const gchar *source = NULL;
    guint matches = 0;
    for (guint i = 0; candidates != NULL && i < candidates->len; ++i) {
        const gchar *path = g_ptr_array_index(candidates, i);
        if ((source == NULL || strcmp(source, path) != 0) &&
            holdsExactly(path, bytes->data, bytes->len)) {
            source = path;
            ++matches;
        }
    }
    return matches == 1 ? source : NULL;
}

static gboolean stopLoad(gpointer data, GError **error)
{
    Incremental *context = data;
    const gchar *source = onlyHolder(context->candidates, context->bytes);
    GPtrArray *named = NULL;
    if (source == NULL) {
        /* Given all the bytes after the file was closed: the command line's. */
        named = commandLineCutFiles();
        source = onlyHolder(named, context->bytes);
    }
    const guint matches = source != NULL ? 1 : 0;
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
    if (named != NULL)
        g_ptr_array_unref(named);
    g_free(context);
    return loaded;
}

/* ---- saving --------------------------------------------------------------- */

/* A pixbuf as CUT indices and colours, exactly, as the kit indexes
 * pictures: at most 256 colours, no transparency that a pixel uses. */
typedef struct {
    GdkPixbuf *pixbuf;
    CutkitIndexing indexing;
} Indexed;

static int giveIndexedRow(void *context, uint32_t rowIndex, uint8_t *row, uint32_t width)
{
    Indexed *indexed = context;
    const guint8 *pixels = gdk_pixbuf_read_pixels(indexed->pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(indexed->pixbuf);
    const int channels = gdk_pixbuf_get_n_channels(indexed->pixbuf);
    /* The first pass found every colour: the same rows give the same. */
    return cutkitIndexColours(&indexed->indexing, pixels + (gsize)rowIndex * (gsize)stride, width,
                              (uint32_t)channels, 8, row);
}

/* Indexes every row once, so that a refusal comes before any file is made. */
static gboolean indexPixbuf(Indexed *indexed, const char *shown, GError **error)
{
    GdkPixbuf *pixbuf = indexed->pixbuf;
    const int width = gdk_pixbuf_get_width(pixbuf), height = gdk_pixbuf_get_height(pixbuf);
    if (gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 ||
        gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB || width > 0xFFFF ||
        height > 0xFFFF) {
        g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_UNSUPPORTED_OPERATION,
                    "%s: CUT holds 8-bit RGB pictures of at most 65535 x 65535", shown);
        return FALSE;
    }
    guint8 *row = g_malloc((gsize)width);
    for (int y = 0; y < height; ++y)
        if (!giveIndexedRow(indexed, (uint32_t)y, row, (uint32_t)width))
            break;
    g_free(row);
    if (indexed->indexing.refusal != 0) {
        char words[128];
        cutkitRefusalText(indexed->indexing.refusal, words, sizeof words);
        g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_UNSUPPORTED_OPERATION, "%s: %s",
                    shown, words);
        return FALSE;
    }
    return TRUE;
}

/* Saves to a file by its name (the stream's descriptor names a *.cut
 * file): the CUT file and its PAL file, through temporaries put in place
 * only when the save succeeded. To any other stream, the CUT bytes alone. */
static gboolean saveToStream(FILE *stream, GdkPixbuf *pixbuf, gchar **keys, gchar **values,
                             GError **error)
{
    (void)keys, (void)values;
    /* Only a file named *.cut is replaced by name (with its PAL file); any
     * other file (gdk-pixbuf's own temporary when it saves to a buffer) is
     * given the CUT bytes through the stream. */
    gchar *path = pathOfDescriptor(fileno(stream));
    if (path != NULL && !namesCutFile(path)) {
        g_free(path);
        path = NULL;
    }
    gchar *folder = NULL;
    gchar *target = path;
    if (target == NULL) {
        folder = g_dir_make_tmp("cut-pixbuf-XXXXXX", NULL);
        target = folder != NULL ? g_build_filename(folder, "image.cut", NULL) : NULL;
    }
    Indexed indexed;
    memset(&indexed, 0, sizeof indexed);
    indexed.pixbuf = pixbuf;
    gboolean saved = target != NULL && indexPixbuf(&indexed, target, error);
    if (saved) {
        const CutkitIndexing found = indexed.indexing;
        const int32_t result = (path != NULL ? cutkitSaveReplacing : cutkitSave)(
            target, (uint32_t)gdk_pixbuf_get_width(pixbuf), (uint32_t)gdk_pixbuf_get_height(pixbuf),
            giveIndexedRow, &indexed, found.colours);
        saved = result == RESULT_SUCCESS && indexed.indexing.count == found.count;
        if (!saved) {
            char words[256];
            cutkitResultText(result == RESULT_SUCCESS ? RESULT_BAD_FORMAT : result, 1, words,
                             sizeof words);
            g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_FAILED, "%s: %s", target, words);
        }
    }
    if (saved && path == NULL) {
        /* The bytes of the CUT file made in the private folder. */
        gchar *contents = NULL;
        gsize length = 0;
        saved = g_file_get_contents(target, &contents, &length, error) &&
                fwrite(contents, 1, length, stream) == length;
        g_free(contents);
    }
    if (folder != NULL) {
        gchar *pal = g_build_filename(folder, "image.PAL", NULL);
        g_unlink(target);
        g_unlink(pal);
        g_rmdir(folder);
        g_free(pal);
        g_free(target);
        g_free(folder);
    }
    g_free(path);
    return saved;
}

G_MODULE_EXPORT void fill_vtable(GdkPixbufModule *module);
G_MODULE_EXPORT void fill_info(GdkPixbufFormat *info);

void fill_vtable(GdkPixbufModule *module)
{
    module->load = loadFromStream;
    module->begin_load = beginLoad;
    module->load_increment = loadIncrement;
    module->stop_load = stopLoad;
    module->save = saveToStream;
}

void fill_info(GdkPixbufFormat *info)
{
    /* CUT has no magic number. Its header's reserved word (bytes 4 and 5)
     * is 0: a weak mark, declared with a low relevance, so that a program
     * that chooses a loader from the data alone reaches this one when no
     * format with a real signature claims the bytes. The prefix's bytes
     * only need to be nonzero where the mask ('*' any, 'z' zero) ignores
     * them. */
    static GdkPixbufModulePattern signature[] = {{"xxxxxx", "****zz", 10}, {NULL, NULL, 0}};
    static gchar *mimeTypes[] = {CUT_MIME_TYPE, NULL};
    static gchar *extensions[] = {"cut", NULL};
    info->name = "cut";
    info->signature = signature;
    info->description = "Dr. Halo CUT image";
    info->mime_types = mimeTypes;
    info->extensions = extensions;
    info->flags = GDK_PIXBUF_FORMAT_WRITABLE | GDK_PIXBUF_FORMAT_THREADSAFE;
    info->license = "MIT";
}
