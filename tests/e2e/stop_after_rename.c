/* Preloaded into a run: stops it (SIGSTOP) right after it renames a file to
   the path in ROVIAL_TEST_STOP_AFTER_RENAME_TO, so that a test can kill it at
   that very instant. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Writes the absolute form of a rename target into out, or returns -1 when it cannot be found or
   does not fit in PATH_MAX. A relative path is joined to the working directory or to the target of
   the directory descriptor's /proc/self/fd link. Nothing is normalised, so a target given as
   "a/../b" must match the wanted text exactly as written. */
static int full_path(int dir_fd, const char *path, char *out) {
    char dir[PATH_MAX];
    if (path[0] == '/') return snprintf(out, PATH_MAX, "%s", path) >= PATH_MAX ? -1 : 0;
    if (dir_fd == AT_FDCWD) {
        if (!getcwd(dir, sizeof dir)) return -1;
    } else {
        char link[64];
        snprintf(link, sizeof link, "/proc/self/fd/%d", dir_fd);
        ssize_t n = readlink(link, dir, sizeof dir - 1);
        if (n < 0) return -1;
        /* readlink does not terminate the text; one byte was kept free for it. */
        dir[n] = 0;
    }
    return snprintf(out, PATH_MAX, "%s/%s", dir, path) >= PATH_MAX ? -1 : 0;
}

/* Stops only after a successful rename whose full target equals the variable exactly; the result
   is returned unchanged. */
static int stop_if_wanted(int result, int dir_fd, const char *path) {
    const char *wanted = getenv("ROVIAL_TEST_STOP_AFTER_RENAME_TO");
    char done[PATH_MAX];
    if (result == 0 && wanted && full_path(dir_fd, path, done) == 0 && strcmp(done, wanted) == 0) raise(SIGSTOP);
    return result;
}

int renameat2(int old_dir, const char *old_path, int new_dir, const char *new_path, unsigned flags) {
    static int (*real)(int, const char *, int, const char *, unsigned);
    /* The next definition is looked up on the first call and kept in a static. */
    if (!real) real = dlsym(RTLD_NEXT, "renameat2");
    return stop_if_wanted(real(old_dir, old_path, new_dir, new_path, flags), new_dir, new_path);
}

int renameat(int old_dir, const char *old_path, int new_dir, const char *new_path) {
    static int (*real)(int, const char *, int, const char *);
    if (!real) real = dlsym(RTLD_NEXT, "renameat");
    return stop_if_wanted(real(old_dir, old_path, new_dir, new_path), new_dir, new_path);
}

int rename(const char *old_path, const char *new_path) {
    static int (*real)(const char *, const char *);
    if (!real) real = dlsym(RTLD_NEXT, "rename");
    /* A plain rename is resolved against the working directory. */
    return stop_if_wanted(real(old_path, new_path), AT_FDCWD, new_path);
}
