/* The threads and file descriptors of this process, as /proc shows them, and a wait for them to
 * come back to a level. Needs _POSIX_C_SOURCE 200809L before the first system header. */
#ifndef TESSARK_TEST_PROCESS_USAGE_H
#define TESSARK_TEST_PROCESS_USAGE_H

#include <dirent.h>
#include <stdbool.h>
#include <stdio.h>
#include <time.h>

/* Entries of a /proc directory, without "." and ".."; -1 when it cannot be read. */
static inline int proc_entries(const char* path) {
  DIR* d = opendir(path);
  if (d == NULL) return -1;
  int n = 0;
  for (struct dirent* e; (e = readdir(d)) != NULL;)
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n;
}

static inline int thread_count(void) { return proc_entries("/proc/self/task"); }
/* Open descriptors, not counting the one that reads them. */
static inline int fd_count(void) { return proc_entries("/proc/self/fd") - 1; }

static inline double seconds_now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

/* Polls until threads and descriptors are at most the given levels, for up to `seconds`; whether
 * they got there. The last counts are left in *threads_now and *fds_now. */
static inline bool wait_usage_at_most(int threads, int fds, double seconds, int* threads_now, int* fds_now) {
  const double deadline = seconds_now() + seconds;
  for (;;) {
    *threads_now = thread_count();
    *fds_now = fd_count();
    if (*threads_now >= 0 && *fds_now >= 0 && *threads_now <= threads && *fds_now <= fds) return true;
    if (seconds_now() > deadline) return false;
    struct timespec ts = {0, 20 * 1000000L};
    nanosleep(&ts, NULL);
  }
}

/* The descriptor count once it has held still for a quarter of a second (closes that were already
 * under way have landed), or after `seconds`. */
static inline int settled_fd_count(double seconds) {
  const double deadline = seconds_now() + seconds;
  int last = fd_count(), same = 0;
  while (same < 12 && seconds_now() < deadline) {
    struct timespec ts = {0, 20 * 1000000L};
    nanosleep(&ts, NULL);
    int now = fd_count();
    same = now == last ? same + 1 : 0;
    last = now;
  }
  return last;
}

#endif
