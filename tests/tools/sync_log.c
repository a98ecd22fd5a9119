/* What reaches the disk, for the tests: loaded with LD_PRELOAD into a
 * program under test, it appends a line "fdatasync PATH" or "fsync PATH" to
 * the file SYNC_LOG for every such call, PATH being what the descriptor
 * names, then makes the call. The tests count a writer's syncs from it
 * instead of timing them. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static void note(const char *call, int fd) {
    const char *log = getenv("SYNC_LOG");
    char link[64], target[PATH_MAX], line[PATH_MAX + 32];
    if (!log)
        return;
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, target, sizeof target - 1);
    target[n > 0 ? n : 0] = '\0';
    const int length = snprintf(line, sizeof line, "%s %s\n", call, target);
    const int out = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (out >= 0) {
        if (write(out, line, (size_t)length) < 0) { /* the count is then short, and the test says so */ }
        close(out);
    }
}

int fdatasync(int fd) {
    static int (*real)(int);
    if (!real)
        real = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
    note("fdatasync", fd);
    return real(fd);
}

int fsync(int fd) {
    static int (*real)(int);
    if (!real)
        real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    note("fsync", fd);
    return real(fd);
}
