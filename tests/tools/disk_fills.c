/* A disk that fills, for the tests: loaded with LD_PRELOAD into a program
 * under test, it lets write(2) put DISK_FILLS_AFTER bytes in all into the
 * file DISK_FILLS_PATH, or into the files directly in the folder
 * DISK_FILLS_FOLDER (for a program that names its files itself: adcserve's
 * recordings), then gives a short write where one crosses that, and ENOSPC
 * after, as a full file system does. Every other write is left alone.
 * (Writes that the C library makes inside stdio do not come here; the
 * writers under test call write(2) themselves.) */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static long long left = -1;  /* bytes the disk still takes; -1: not read yet */

static int is_the_file(int fd) {
    const char *path = getenv("DISK_FILLS_PATH");
    const char *folder = getenv("DISK_FILLS_FOLDER");
    char link[64], target[PATH_MAX];
    if (!path && !folder)
        return 0;
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0)
        return 0;
    target[n] = '\0';
    if (path && strcmp(target, path) == 0)
        return 1;
    const size_t length = folder ? strlen(folder) : 0;
    return folder && strncmp(target, folder, length) == 0 && target[length] == '/' &&
           !strchr(target + length + 1, '/');
}

ssize_t write(int fd, const void *buffer, size_t size) {
    static ssize_t (*real_write)(int, const void *, size_t);
    if (!real_write)
        real_write = (ssize_t (*)(int, const void *, size_t))dlsym(RTLD_NEXT, "write");
    if (!is_the_file(fd))
        return real_write(fd, buffer, size);
    if (left < 0) {
        const char *after = getenv("DISK_FILLS_AFTER");
        left = after ? atoll(after) : LLONG_MAX;
    }
    if (left == 0) {
        errno = ENOSPC;
        return -1;
    }
    if ((long long)size > left)
        size = (size_t)left;
    const ssize_t written = real_write(fd, buffer, size);
    if (written > 0)
        left -= written;
    return written;
}
