/* Hundreds of reconnecting SSE connections in one process through the C interface: each gets its
 * own events in order, and they cost a socket each, not a thread; closing them gives the threads
 * and descriptors back. */
#define _POSIX_C_SOURCE 200809L

#include <pthread.h>
#include <signal.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "tessark.h"
#include "fixture_process.h"
#include "process_usage.h"
#include "test_checks.h"

#define CONNECTIONS 300
#define EVENTS 5
/* Connections opened first: the first starts the library's shared runtimes, and the next few give
 * each transfer runtime its multi for SSE (a few descriptors each, kept for the process's life). */
#define WARM 8
/* Threads a lazily started part of the library may still add once the first connection is up. */
#define THREAD_SLACK 2
#define FD_SLACK 8

typedef struct {
  int first;      /* the number of its first event: connections never share one */
  int data;       /* "data" events so far */
  int out_of_order;
  int opens, closes, errors, other;
} connection;

static pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t cv = PTHREAD_COND_INITIALIZER;
static connection conns[WARM + CONNECTIONS];
static int port = 0, control_port = 0;

static void on_event(char* type, char* data, size_t len, void* user_data) {
  (void)len;
  connection* c = user_data;
  pthread_mutex_lock(&mu);
  const char* line = strstr(data, "\"data\":\"data: event ");
  if (strcmp(type, "sse_event") != 0) {
    ++c->other;
  } else if (line != NULL) {
    if (strtol(line + strlen("\"data\":\"data: event "), NULL, 10) != c->first + c->data) ++c->out_of_order;
    ++c->data;
  } else if (strstr(data, "\"type\":\"open\"")) {
    ++c->opens;
  } else if (strstr(data, "\"type\":\"close\"")) {
    ++c->closes;
  } else {
    if (c->errors++ == 0) fprintf(stderr, "connection %d: %s\n", c->first, data);
  }
  pthread_cond_broadcast(&cv);
  pthread_mutex_unlock(&mu);
  tessark_free_event_data(type, data);
}

/* Waits (30 s hang guard) until connections [from, to) all have `events` data events, or, with
 * closed, their "close"; sampling the thread count meanwhile into *most. */
static bool wait_all(int from, int to, int events, bool closed, int* most) {
  const double deadline = seconds_now() + 30;
  pthread_mutex_lock(&mu);
  for (;;) {
    int done = 0;
    for (int i = from; i < to; ++i) done += closed ? conns[i].closes > 0 : conns[i].data >= events;
    if (done == to - from) break;
    if (seconds_now() > deadline) {
      fprintf(stderr, "timed out: %d of %d connections there\n", done, to - from);
      break;
    }
    struct timespec at;
    clock_gettime(CLOCK_REALTIME, &at);
    at.tv_nsec += 20 * 1000000L;
    if (at.tv_nsec >= 1000000000L) {
      at.tv_sec += 1;
      at.tv_nsec -= 1000000000L;
    }
    pthread_cond_timedwait(&cv, &mu, &at);
    if (most) {
      int t = thread_count();
      if (t > *most) *most = t;
    }
  }
  bool ok = true;
  for (int i = from; i < to; ++i) ok = ok && (closed ? conns[i].closes > 0 : conns[i].data >= events);
  pthread_mutex_unlock(&mu);
  return ok;
}

static uint64_t open_connection(int i) {
  conns[i].first = i * 100 + 1;
  char config[512];
  /* Events over time, then the stream stays open until closed. */
  snprintf(config, sizeof config,
           "{\"url\":\"http://127.0.0.1:%d/sse?events=%d&interval=100&hold=1&start=%d\","
           "\"reconnect\":{\"max_retries\":0}}",
           port, EVENTS, conns[i].first);
  return tessark_sse_connect(config, on_event, &conns[i]);
}

static void test_fan_out(void) {
  const int threads_before = thread_count(), fds_before = fd_count();
  uint64_t handles[WARM + CONNECTIONS];
  handles[0] = open_connection(0);
  CHECK(handles[0] != 0);
  CHECK(wait_all(0, 1, 1, false, NULL));
  const int threads_one = thread_count();
  for (int i = 1; i < WARM; ++i) handles[i] = open_connection(i);
  CHECK(wait_all(0, WARM, 1, false, NULL));
  const int threads_warm = thread_count(), fds_warm = fd_count();

  int threads_most = threads_warm;
  for (int i = WARM; i < WARM + CONNECTIONS; ++i) {
    handles[i] = open_connection(i);
    CHECK(handles[i] != 0);
  }
  CHECK(wait_all(WARM, WARM + CONNECTIONS, EVENTS, false, &threads_most));
  const int threads_all = thread_count(), fds_all = fd_count();
  if (threads_all > threads_most) threads_most = threads_all;
  printf("threads: %d before, %d with one connection, %d with %d, %d at most with %d\n", threads_before,
         threads_one, threads_warm, WARM, threads_most, WARM + CONNECTIONS);
  printf("descriptors: %d before, %d with %d connections, %d with %d\n", fds_before, fds_warm, WARM, fds_all,
         WARM + CONNECTIONS);
  CHECK(threads_warm <= threads_one + THREAD_SLACK);
  CHECK(threads_most <= threads_one + THREAD_SLACK);
  /* A socket per connection and not much else. */
  CHECK(fds_all - fds_warm <= CONNECTIONS + FD_SLACK);

  for (int i = WARM; i < WARM + CONNECTIONS; ++i) tessark_sse_close(handles[i]);
  CHECK(wait_all(WARM, WARM + CONNECTIONS, 0, true, &threads_most));
  for (int i = WARM; i < WARM + CONNECTIONS; ++i) tessark_sse_destroy(handles[i]);
  int threads_now, fds_now;
  CHECK(wait_usage_at_most(threads_warm, fds_warm + FD_SLACK, 10, &threads_now, &fds_now));
  printf("after closing %d: threads %d, descriptors %d\n", CONNECTIONS, threads_now, fds_now);

  pthread_mutex_lock(&mu);
  for (int i = 0; i < WARM + CONNECTIONS; ++i) {
    const connection* c = &conns[i];
    CHECK(c->opens == 1 && c->data >= EVENTS && c->out_of_order == 0 && c->errors == 0 && c->other == 0);
    CHECK(c->closes == (i < WARM ? 0 : 1));
  }
  pthread_mutex_unlock(&mu);
  for (int i = 0; i < WARM; ++i) tessark_sse_close(handles[i]);
  CHECK(wait_all(0, WARM, 0, true, NULL));
  for (int i = 0; i < WARM; ++i) tessark_sse_destroy(handles[i]);
  /* Down to the runtimes and multis the warm connections started, and no further. */
  CHECK(wait_usage_at_most(threads_warm, fds_warm - WARM, 10, &threads_now, &fds_now));
  printf("after closing all: threads %d, descriptors %d\n", threads_now, fds_now);
}

int main(void) {
  signal(SIGPIPE, SIG_IGN);
  if (!fixture_start(&port, &control_port)) {
    fprintf(stderr, "the fixture server did not start\n");
    return 1;
  }
  test_fan_out();
  fixture_stop();
  if (failures) fprintf(stderr, "%d check(s) failed\n", failures);
  return failures ? 1 : 0;
}
