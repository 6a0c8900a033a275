/* An LD_PRELOAD shim that replaces a file at a chosen moment: just before
 * the N-th open() of SWAP_PATH, it renames SWAP_FROM onto SWAP_PATH, as a
 * download finishing or "cutconv -f" would. A host that describes a file and
 * then loads it opens it twice; N = 2 replaces it between the two. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static int opens;

static void beforeOpen(const char *path)
{
    const char *watched = getenv("SWAP_PATH");
    const char *from = getenv("SWAP_FROM");
    const char *at = getenv("SWAP_AT");
    if (watched == NULL || from == NULL || at == NULL || strcmp(path, watched) != 0)
        return;
    pthread_mutex_lock(&lock);
    if (++opens == atoi(at) && rename(from, watched) != 0)
        perror("swap_on_open: rename");
    pthread_mutex_unlock(&lock);
}

typedef int (*OpenFunction)(const char *, int, ...);

static int forward(const char *name, const char *path, int flags, va_list arguments)
{
    static OpenFunction real[2];
    const int which = strcmp(name, "open") == 0 ? 0 : 1;
    if (real[which] == NULL)
        real[which] = (OpenFunction)dlsym(RTLD_NEXT, name);
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE))
        mode = (mode_t)va_arg(arguments, int);
    beforeOpen(path);
    return real[which](path, flags, mode);
}

__attribute__((visibility("default"))) int open(const char *path, int flags, ...)
{
    va_list arguments;
    va_start(arguments, flags);
    const int fd = forward("open", path, flags, arguments);
    va_end(arguments);
    return fd;
}

__attribute__((visibility("default"))) int open64(const char *path, int flags, ...)
{
    va_list arguments;
    va_start(arguments, flags);
    const int fd = forward("open64", path, flags, arguments);
    va_end(arguments);
    return fd;
}
