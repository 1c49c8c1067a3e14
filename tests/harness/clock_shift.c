/* A test facility of the emulator, not of our programs: preloaded into the host's qemu-user
 * process, it moves the wall clock that the emulated program sees. qemu-user serves the
 * guest's clock_gettime, clock_gettime64, gettimeofday and time with the host's calls of the
 * same names, so shifting those here reaches the program's 32- and 64-bit time calls alike
 * (libfaketime, preloaded into the program, does not reach the 64-bit ones).
 *
 * CLOCK_SHIFT_START: the wall clock, in seconds since the epoch, at the emulator's start; it
 * then runs on at the real pace. Unset, nothing moves. The monotonic clocks are left alone.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>

typedef int (*clock_gettime_function)(clockid_t, struct timespec *);

static clock_gettime_function real_clock_gettime;
static long long shift_seconds;

/* On the first call, which may come before this library's constructors have run. */
static void start(void) {
  real_clock_gettime = (clock_gettime_function)dlsym(RTLD_NEXT, "clock_gettime");
  const char *start_at = getenv("CLOCK_SHIFT_START");
  if (start_at == NULL) return;
  struct timespec now;
  real_clock_gettime(CLOCK_REALTIME, &now);
  shift_seconds = strtoll(start_at, NULL, 10) - (long long)now.tv_sec;
}

__attribute__((constructor)) static void start_early(void) {
  if (real_clock_gettime == NULL) start();
}

static int is_wall_clock(clockid_t clock) {
  return clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE || clock == CLOCK_TAI;
}

int clock_gettime(clockid_t clock, struct timespec *tp) {
  if (real_clock_gettime == NULL) start();
  int status = real_clock_gettime(clock, tp);
  if (status == 0 && is_wall_clock(clock)) tp->tv_sec += shift_seconds;
  return status;
}

int gettimeofday(struct timeval *restrict tv, void *restrict tz) {
  (void)tz;
  struct timespec now;
  int status = clock_gettime(CLOCK_REALTIME, &now);
  if (status == 0) {
    tv->tv_sec = now.tv_sec;
    tv->tv_usec = now.tv_nsec / 1000;
  }
  return status;
}

time_t time(time_t *out) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  if (out != NULL) *out = now.tv_sec;
  return now.tv_sec;
}
