/* Many clients and requests from several threads at once through the C interface: clients created,
 * loaded and destroyed at once; then a storm of mixed requests (resets, refusals, time-outs of a
 * few ms, cancellations, network changes) on a few clients. Every create succeeds, every request
 * of a live client ends with exactly one final event, and afterwards the threads and descriptors
 * come back to where they were. The storm is meant for the TSan build above all. */
#define _POSIX_C_SOURCE 200809L

#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tessark.h"
#include "fixture_process.h"
#include "process_usage.h"
#include "test_checks.h"

#define THREAD_SLACK 2
#define FD_SLACK 8

static int port = 0, control_port = 0, refused_port = 0;

static const char* target(char* buf, size_t size, const char* path) {
  snprintf(buf, size, "http://127.0.0.1:%d%s", port, path);
  return buf;
}

static bool is_final(const char* type) {
  return strcmp(type, "http_result") == 0 || strcmp(type, "stream_done") == 0 || strcmp(type, "stream_error") == 0;
}

/* ---- a fresh client still answers ------------------------------------------------------- */

/* The final events of one buffered request and one stream. */
typedef struct {
  pthread_mutex_t mu;
  char* result;
  char* stream_end;
} answers;

static void on_answer(char* type, char* data, size_t len, void* user_data) {
  (void)len;
  answers* a = user_data;
  pthread_mutex_lock(&a->mu);
  if (strcmp(type, "http_result") == 0) a->result = data;
  else if (strcmp(type, "stream_done") == 0 || strcmp(type, "stream_error") == 0) a->stream_end = data;
  else tessark_free_event_data(NULL, data);
  pthread_mutex_unlock(&a->mu);
  tessark_free_event_data(type, NULL);
}

/* A GET and a stream of a fresh client get through. */
static bool library_answers(void) {
  answers a = {PTHREAD_MUTEX_INITIALIZER, NULL, NULL};
  uint64_t client = tessark_http_client_create("{}");
  char url[128];
  tessark_http_execute(client, S("GET"), S(target(url, sizeof url, "/status/200")), NONE, NONE, NULL, 0, on_answer, &a);
  tessark_http_execute_stream(client, S("GET"), S(url), NONE, NONE, NULL, 0, on_answer, &a);
  const double deadline = seconds_now() + 30;
  pthread_mutex_lock(&a.mu);
  while ((a.result == NULL || a.stream_end == NULL) && seconds_now() < deadline) {
    pthread_mutex_unlock(&a.mu);
    sleep_ms(10);
    pthread_mutex_lock(&a.mu);
  }
  bool ok = a.result != NULL && strstr(a.result, "\"status\":200") != NULL && a.stream_end != NULL &&
            strstr(a.stream_end, "error") == NULL;
  if (!ok)
    fprintf(stderr, "a fresh client: %s / %s\n", a.result ? a.result : "(none)", a.stream_end ? a.stream_end : "(none)");
  pthread_mutex_unlock(&a.mu);
  tessark_free_event_data(a.result, a.stream_end);
  tessark_http_client_destroy(client);
  return ok;
}

/* The usage the library settles at once its shared runtimes are up: the first clients start them,
 * a few, so that every runtime of each pool has had one. */
static void warm_up(int* threads, int* fds) {
  for (int i = 0; i < 8; ++i) CHECK(library_answers());
  *threads = thread_count();
  *fds = settled_fd_count(5);
}

/* Waits up to 10 s for threads and descriptors to come back, and reports them. */
static void check_usage_back(const char* after, int threads_before, int fds_before, int threads_most, int fds_most) {
  int threads_now, fds_now;
  const double from = seconds_now();
  const bool back = wait_usage_at_most(threads_before, fds_before + FD_SLACK, 10, &threads_now, &fds_now);
  printf("%s: threads %d before, %d at most, %d after; descriptors %d before, %d at most, %d after %.2f s\n", after,
         threads_before, threads_most, threads_now, fds_before, fds_most, fds_now, seconds_now() - from);
  CHECK(back);
}

/* Samples the usage into the maxima every 50 ms for `seconds`. */
static void sample_usage(double seconds, int* threads_most, int* fds_most) {
  for (const double until = seconds_now() + seconds; seconds_now() < until;) {
    sleep_ms(50);
    int t = thread_count(), f = fd_count();
    if (t > *threads_most) *threads_most = t;
    if (f > *fds_most) *fds_most = f;
  }
}

/* ---- churn ------------------------------------------------------------------------------ */

#define CHURN_THREADS 4
#define CHURN_SECONDS 2.0

static atomic_long churn_creates, churn_refused;
static atomic_bool churning;

static void drop_event(char* type, char* data, size_t len, void* user_data) {
  (void)len;
  (void)user_data;
  tessark_free_event_data(type, data);
}

static void* churn(void* arg) {
  (void)arg;
  char delay[128], bytes[128], drip[128];
  target(delay, sizeof delay, "/delay/20");
  target(bytes, sizeof bytes, "/bytes/2000");
  target(drip, sizeof drip, "/drip?chunks=8&interval=25");
  while (atomic_load(&churning)) {
    uint64_t client = tessark_http_client_create("{}");
    atomic_fetch_add(&churn_creates, 1);
    if (client == 0) {
      atomic_fetch_add(&churn_refused, 1);
      continue;
    }
    for (int i = 0; i < 15; ++i)
      tessark_http_execute(client, S("GET"), S(i % 3 == 0 ? delay : bytes), NONE, NONE, NULL, 0, drop_event, NULL);
    for (int i = 0; i < 5; ++i)
      tessark_http_execute_stream(client, S("GET"), S(drip), NONE, NONE, NULL, 0, drop_event, NULL);
    tessark_http_client_destroy(client);
  }
  return NULL;
}

static void test_churn(void) {
  int threads_before, fds_before;
  warm_up(&threads_before, &fds_before);
  atomic_store(&churning, true);
  pthread_t threads[CHURN_THREADS];
  for (int i = 0; i < CHURN_THREADS; ++i) pthread_create(&threads[i], NULL, churn, NULL);
  int threads_most = 0, fds_most = 0;
  sample_usage(CHURN_SECONDS, &threads_most, &fds_most);
  atomic_store(&churning, false);
  for (int i = 0; i < CHURN_THREADS; ++i) pthread_join(threads[i], NULL);
  printf("churn: %ld clients created and destroyed, %ld refused\n", atomic_load(&churn_creates),
         atomic_load(&churn_refused));
  check_usage_back("after the churn", threads_before, fds_before, threads_most, fds_most);
  CHECK(atomic_load(&churn_refused) == 0);
  CHECK(atomic_load(&churn_creates) > CHURN_THREADS);
  CHECK(library_answers());
}

/* ---- storm ------------------------------------------------------------------------------ */

#define STORM_CLIENTS 3
#define STORM_THREADS 4
#define STORM_SECONDS 2.0
#define STORM_BACKLOG 100 /* most requests a client has under way before a thread waits */

typedef struct {
  uint64_t handle;
  atomic_long started;  /* requests that will end with one final event */
  atomic_long finished; /* final events */
} storm_client;

static storm_client storm[STORM_CLIENTS];
static atomic_bool storming;
static atomic_long storm_ops, storm_chained, storm_refused, storm_unknown;

/* What the requests ask for: resets, a refusal, stalls cut off by a time-out of 1-5 ms, quick
 * answers and bodies. timeout 0 keeps the client's own (routes that end by themselves). */
static const struct {
  const char* path; /* NULL: the refused port */
  bool short_timeout;
} storm_routes[] = {
    {"/reset-before-head", false},      {"/reset-after-head?bytes=5", false}, {"/status/200", false},
    {"/bytes/3000?chunk=500", false},   {"/delay/3", true},                   {"/stall-before-head", true},
    {"/stall-after-head?bytes=3", true}, {"/drip?chunks=5&interval=2", true},  {NULL, false},
};
#define STORM_ROUTES (sizeof storm_routes / sizeof *storm_routes)

static void storm_request(storm_client* c, unsigned* seed, bool stream);

static void on_storm_event(char* type, char* data, size_t len, void* user_data) {
  (void)len;
  storm_client* c = user_data;
  if (is_final(type)) {
    /* Started from a callback: on a worker of the library, so on its runtimes, not a plain thread. */
    static _Thread_local unsigned seed = 0;
    if (seed == 0) seed = (unsigned)(uintptr_t)&seed;
    if (atomic_load(&storming) && rand_r(&seed) % 4 == 0) {
      atomic_fetch_add(&storm_chained, 1);
      storm_request(c, &seed, rand_r(&seed) % 3 == 0);
    }
    atomic_fetch_add(&c->finished, 1);
  }
  tessark_free_event_data(type, data);
}

static void storm_request(storm_client* c, unsigned* seed, bool stream) {
  char url[160];
  const unsigned r = (unsigned)rand_r(seed);
  const unsigned route = r % STORM_ROUTES;
  if (storm_routes[route].path == NULL) snprintf(url, sizeof url, "http://127.0.0.1:%d/", refused_port);
  else target(url, sizeof url, storm_routes[route].path);
  const uint32_t timeout = storm_routes[route].short_timeout ? 1 + (r / 16) % 5 : 0;
  atomic_fetch_add(&c->started, 1);
  uint64_t id;
  if (stream)
    id = tessark_http_execute_stream(c->handle, S("GET"), S(url), NONE, NONE, NULL, timeout, on_storm_event, c);
  else
    id = tessark_http_execute_with_id(c->handle, S("GET"), S(url), NONE, NONE, NULL, timeout, on_storm_event, c);
  if (id == 0) {
    atomic_fetch_sub(&c->started, 1);
    return;
  }
  if ((r / 128) % 8 == 0) tessark_http_cancel_request(c->handle, id);
}

static void* storm_thread(void* arg) {
  unsigned seed = (unsigned)(uintptr_t)arg;
  while (atomic_load(&storming)) {
    storm_client* c = &storm[rand_r(&seed) % STORM_CLIENTS];
    atomic_fetch_add(&storm_ops, 1);
    const int op = rand_r(&seed) % 20;
    if (op == 0) {
      tessark_http_client_cancel_all(c->handle);
    } else if (op == 1) {
      if (tessark_http_network_changed(c->handle) == 1) atomic_fetch_add(&storm_unknown, 1);
    } else if (atomic_load(&c->started) - atomic_load(&c->finished) > STORM_BACKLOG) {
      sleep_ms(1);
    } else {
      storm_request(c, &seed, op % 3 == 0);
    }
  }
  return NULL;
}

/* A client created, given a few requests and destroyed, over and over, beside the storm. */
static void* storm_churn(void* arg) {
  unsigned seed = (unsigned)(uintptr_t)arg;
  char url[128];
  target(url, sizeof url, "/drip?chunks=3&interval=2");
  while (atomic_load(&storming)) {
    uint64_t client = tessark_http_client_create("{\"pool\":{\"max_idle_per_host\":0}}");
    if (client == 0) atomic_fetch_add(&storm_refused, 1);
    for (int i = 0; i < 3; ++i) {
      tessark_http_execute(client, S("GET"), S(url), NONE, NONE, NULL, (uint32_t)(rand_r(&seed) % 5), drop_event, NULL);
      tessark_http_execute_stream(client, S("GET"), S(url), NONE, NONE, NULL, 0, drop_event, NULL);
    }
    if (rand_r(&seed) % 2) tessark_http_network_changed(client);
    sleep_ms(rand_r(&seed) % 3);
    tessark_http_client_destroy(client);
  }
  return NULL;
}

static void test_storm(void) {
  int threads_before, fds_before;
  warm_up(&threads_before, &fds_before);
  const char* configs[STORM_CLIENTS] = {
      "{}",
      /* Every connection used once: sockets open and close all the time. */
      "{\"pool\":{\"max_idle_per_host\":0},\"max_concurrency\":0}",
      "{\"retry\":{\"max_attempts\":2,\"min_backoff_ms\":1,\"max_backoff_ms\":2},\"max_concurrency\":8}",
  };
  for (int i = 0; i < STORM_CLIENTS; ++i) {
    storm[i].handle = tessark_http_client_create(configs[i]);
    CHECK(storm[i].handle != 0);
  }
  atomic_store(&storming, true);
  pthread_t threads[STORM_THREADS + 1];
  for (int i = 0; i < STORM_THREADS; ++i) pthread_create(&threads[i], NULL, storm_thread, (void*)(uintptr_t)(i + 1));
  pthread_create(&threads[STORM_THREADS], NULL, storm_churn, (void*)(uintptr_t)99);
  int threads_most = 0, fds_most = 0;
  sample_usage(STORM_SECONDS, &threads_most, &fds_most);
  atomic_store(&storming, false);
  for (int i = 0; i <= STORM_THREADS; ++i) pthread_join(threads[i], NULL);

  /* A request that never wakes shows here: every one has a time-out or ends by itself. */
  const double deadline = seconds_now() + 30;
  bool all_ended = false;
  while (!all_ended && seconds_now() < deadline) {
    all_ended = true;
    for (int i = 0; i < STORM_CLIENTS; ++i)
      all_ended = all_ended && atomic_load(&storm[i].finished) == atomic_load(&storm[i].started);
    if (!all_ended) sleep_ms(10);
  }
  long started = 0;
  for (int i = 0; i < STORM_CLIENTS; ++i) {
    started += atomic_load(&storm[i].started);
    if (atomic_load(&storm[i].finished) != atomic_load(&storm[i].started))
      fprintf(stderr, "client %d: %ld requests started, %ld ended\n", i, atomic_load(&storm[i].started),
              atomic_load(&storm[i].finished));
  }
  printf("storm: %ld operations, %ld requests (%ld started from callbacks)\n", atomic_load(&storm_ops), started,
         atomic_load(&storm_chained));
  CHECK(all_ended);
  CHECK(atomic_load(&storm_refused) == 0);
  CHECK(atomic_load(&storm_unknown) == 0);
  /* Nothing follows a final event: a second one would show as more ended than started. */
  sleep_ms(100);
  for (int i = 0; i < STORM_CLIENTS; ++i) CHECK(atomic_load(&storm[i].finished) == atomic_load(&storm[i].started));
  for (int i = 0; i < STORM_CLIENTS; ++i) tessark_http_client_destroy(storm[i].handle);
  check_usage_back("after the storm", threads_before, fds_before, threads_most, fds_most);
  CHECK(library_answers());
}

int main(void) {
  signal(SIGPIPE, SIG_IGN);
  if (!fixture_start(&port, &control_port)) {
    fprintf(stderr, "the fixture server did not start\n");
    return 1;
  }
  refused_port = closed_port();
  test_churn();
  test_storm();
  fixture_stop();
  if (failures) fprintf(stderr, "%d check(s) failed\n", failures);
  return failures ? 1 : 0;
}
