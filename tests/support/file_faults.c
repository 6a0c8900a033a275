/* An LD_PRELOAD shim of file faults for the hosts' tests.
 *
 * A file replaced at a chosen moment: just before the N-th open() of
 * SWAP_PATH, it renames SWAP_FROM onto SWAP_PATH, as a download finishing or
 * "cutconv -f" would. A host that describes a file and then loads it opens
 * it twice; N = 2 replaces it between the two.
 *
 * A folder that cannot be synced: with FOLDER_FSYNC_FAILS set, fsync of a
 * folder fails with EIO (files sync as usual).
 *
 * A file system that cannot be synced: with SYNCFS_FAILS set, syncfs fails
 * with EIO.
 *
 * Slow syncs, as on a busy disk: with SLOW_SYNC_MS=N, fsync and syncfs
 * take N milliseconds more.
 *
 * Threads that cannot start: with THREADS_START=N, pthread_create succeeds
 * N times and then fails with EAGAIN, as under a process limit. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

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
        perror("file_faults: rename");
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

static void slowSync(void)
{
    const char *delay = getenv("SLOW_SYNC_MS");
    if (delay != NULL) {
        const long milliseconds = atol(delay);
        struct timespec pause = {milliseconds / 1000, (milliseconds % 1000) * 1000000L};
        nanosleep(&pause, NULL);
    }
}

__attribute__((visibility("default"))) int fsync(int fd)
{
    slowSync();
    static int (*real)(int);
    if (real == NULL)
        real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    struct stat status;
    if (getenv("FOLDER_FSYNC_FAILS") != NULL && fstat(fd, &status) == 0 &&
        S_ISDIR(status.st_mode)) {
        errno = EIO;
        return -1;
    }
    return real(fd);
}

__attribute__((visibility("default"))) int syncfs(int fd)
{
    slowSync();
    static int (*real)(int);
    if (real == NULL)
        real = (int (*)(int))dlsym(RTLD_NEXT, "syncfs");
    if (getenv("SYNCFS_FAILS") != NULL) {
        errno = EIO;
        return -1;
    }
    return real(fd);
}

typedef int (*CreateFunction)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);

__attribute__((visibility("default"))) int pthread_create(pthread_t *thread,
                                                          const pthread_attr_t *attributes,
                                                          void *(*start)(void *), void *argument)
{
    static CreateFunction real;
    static int started;
    if (real == NULL)
        real = (CreateFunction)dlsym(RTLD_NEXT, "pthread_create");
    const char *limit = getenv("THREADS_START");
    if (limit != NULL) {
        pthread_mutex_lock(&lock);
        const int refused = started >= atoi(limit);
        if (!refused)
            ++started;
        pthread_mutex_unlock(&lock);
        if (refused)
            return EAGAIN;
    }
    return real(thread, attributes, start, argument);
}

/* A rename that fails or never ends: before the N-th rename (rename,
 * renameat, renameat2, counted together), with RENAME_FAILS_AT=N it fails
 * with EIO, and with RENAME_KILL_AT=N the process is killed (SIGKILL), as by
 * a crash or the OOM killer between two renames. */
static pthread_mutex_t renameLock = PTHREAD_MUTEX_INITIALIZER;
static int renames;

static int beforeRename(void)
{
    pthread_mutex_lock(&renameLock);
    const int count = ++renames;
    pthread_mutex_unlock(&renameLock);
    const char *killAt = getenv("RENAME_KILL_AT");
    if (killAt != NULL && count == atoi(killAt))
        raise(SIGKILL);
    const char *failAt = getenv("RENAME_FAILS_AT");
    if (failAt != NULL && count == atoi(failAt)) {
        errno = EIO;
        return -1;
    }
    return 0;
}

__attribute__((visibility("default"))) int rename(const char *from, const char *to)
{
    static int (*real)(const char *, const char *);
    if (real == NULL)
        real = (int (*)(const char *, const char *))dlsym(RTLD_NEXT, "rename");
    return beforeRename() != 0 ? -1 : real(from, to);
}

__attribute__((visibility("default"))) int renameat(int fromFolder, const char *from, int toFolder,
                                                    const char *to)
{
    static int (*real)(int, const char *, int, const char *);
    if (real == NULL)
        real = (int (*)(int, const char *, int, const char *))dlsym(RTLD_NEXT, "renameat");
    return beforeRename() != 0 ? -1 : real(fromFolder, from, toFolder, to);
}

__attribute__((visibility("default"))) int renameat2(int fromFolder, const char *from, int toFolder,
                                                     const char *to, unsigned int flags)
{
    static int (*real)(int, const char *, int, const char *, unsigned int);
    if (real == NULL)
        real = (int (*)(int, const char *, int, const char *, unsigned int))dlsym(RTLD_NEXT,
                                                                                  "renameat2");
    return beforeRename() != 0 ? -1 : real(fromFolder, from, toFolder, to, flags);
}
