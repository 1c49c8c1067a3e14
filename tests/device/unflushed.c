/* A test facility of the device box, not of our programs: preloaded into a unit, it turns the
 * fsync and fdatasync of one file into no-ops and leaves every other flush alone. So a case
 * takes away exactly one flush a program makes (the marker's, before its rename) and shows
 * whether the crash states find it missing.
 *
 * BOX_UNFLUSHED: the path of the file (as /proc/self/fd names it) whose flushes are skipped.
 * Unset, every flush is made.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

typedef int (*flush_function)(int);

static int skipped(int fd) {
  const char *path = getenv("BOX_UNFLUSHED");
  if (path == NULL || *path == '\0') return 0;
  char link[64];
  char target[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t length = readlink(link, target, sizeof target - 1);
  if (length < 0) return 0;
  target[length] = '\0';
  return strcmp(target, path) == 0;
}

int fsync(int fd) {
  if (skipped(fd)) return 0;
  static flush_function real;
  if (real == NULL) real = (flush_function)dlsym(RTLD_NEXT, "fsync");
  return real(fd);
}

int fdatasync(int fd) {
  if (skipped(fd)) return 0;
  static flush_function real;
  if (real == NULL) real = (flush_function)dlsym(RTLD_NEXT, "fdatasync");
  return real(fd);
}
