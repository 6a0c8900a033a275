/* The gdk-pixbuf loader's incremental path over arbitrary bytes, fed in
 * chunks (the first byte gives their size), as a viewer feeds it. A load
 * either fails with a GError or succeeds with a pixbuf of the size asked
 * for, prepared once; nothing leaks. */
#define GDK_PIXBUF_ENABLE_BACKEND
#include <gdk-pixbuf/gdk-pixbuf-io.h>
#undef GDK_PIXBUF_ENABLE_BACKEND

#include <stdint.h>
#include <stdlib.h>

void fill_vtable(GdkPixbufModule *module);

typedef struct {
    int prepared;
    int width, height;
} Seen;

/* A large picture is asked for smaller, as a thumbnailer asks: the loader's
 * scaling is fuzzed, and a damaged file claiming millions of pixels does
 * not fill them all. */
static void onSize(gint *width, gint *height, gpointer data)
{
    Seen *seen = data;
    if ((gint64)*width * *height > 65536) {
        *width = *width > 256 ? 256 : *width;
        *height = *height > 256 ? 256 : *height;
    }
    seen->width = *width;
    seen->height = *height;
}

static void onPrepared(GdkPixbuf *pixbuf, GdkPixbufAnimation *animation, gpointer data)
{
    (void)animation;
    Seen *seen = data;
    ++seen->prepared;
    if (gdk_pixbuf_get_width(pixbuf) != seen->width ||
        gdk_pixbuf_get_height(pixbuf) != seen->height)
        abort();
}

static void onUpdated(GdkPixbuf *pixbuf, int x, int y, int width, int height, gpointer data)
{
    (void)pixbuf;
    (void)data;
    if (x != 0 || y != 0 || width <= 0 || height <= 0)
        abort();
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    static GdkPixbufModule module;
    if (module.begin_load == NULL)
        fill_vtable(&module);
    const size_t chunk = 1 + data[0];
    Seen seen = {0, 0, 0};
    GError *error = NULL;
    gpointer context = module.begin_load(onSize, onPrepared, onUpdated, &seen, &error);
    if (context == NULL)
        abort();
    for (size_t at = 1; at < size; at += chunk) {
        const size_t length = size - at < chunk ? size - at : chunk;
        if (!module.load_increment(context, data + at, (guint)length, &error))
            abort(); /* increments only gather bytes */
    }
    const gboolean loaded = module.stop_load(context, &error);
    if (loaded != (error == NULL) || (loaded && seen.prepared != 1) ||
        (!loaded && error->domain != GDK_PIXBUF_ERROR))
        abort();
    if (error != NULL)
        g_error_free(error);
    return 0;
}
