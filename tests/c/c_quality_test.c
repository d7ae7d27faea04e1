/* The network-quality exports as a C program sees them, against the fixture server on 127.0.0.1.
 * The first check needs a process in which the shared monitor has never probed, so the tests run
 * in a fixed order from main. */
#define _POSIX_C_SOURCE 200809L

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "tessark.h"
#include "fixture_process.h"
#include "test_checks.h"

/* POSIX leaves this variable for the program to declare. */
extern char** environ;

/* ---- event collector --------------------------------------------------------------------- */

#define MAX_EVENTS 64

typedef struct collector collector;
typedef void (*reaction)(collector* c, const char* data);

/* Gathers the events of one callback registration. The library's threads append under mu and the
   test thread waits on cv. types[i] and datas[i] belong to the same event and are owned here until
   collector_free. */
struct collector {
  pthread_mutex_t mu;
  pthread_cond_t cv;
  char* types[MAX_EVENTS];
  char* datas[MAX_EVENTS];
  int count;
  int bad_len;
  reaction react; /* run inside the callback, before the event is counted */
  /* This and the next field are written by react without the lock. They may be read once
     collector_wait has seen the event, because the count is raised under mu after react returns. */
  char* reaction_text;
  tessark_subscription* reaction_subscription;
};

static void collector_init(collector* c) {
  memset(c, 0, sizeof *c);
  pthread_mutex_init(&c->mu, NULL);
  pthread_cond_init(&c->cv, NULL);
}

/* Takes no lock, so no callback may still be running or due on c. Only the first count slots are
   filled, so the loop stops there. */
static void collector_free(collector* c) {
  for (int i = 0; i < c->count; ++i) tessark_free_event_data(c->types[i], c->datas[i]);
  tessark_free_event_data(NULL, c->reaction_text);
  pthread_cond_destroy(&c->cv);
  pthread_mutex_destroy(&c->mu);
}

/* Takes ownership of both strings: they are either stored or freed here. */
static void on_event(char* type, char* data, size_t len, void* user_data) {
  collector* c = user_data;
  /* Runs before the lock is taken, so a reaction may call back into the library or take its time
     without holding up a thread that reads the count. */
  if (c->react) c->react(c, data);
  pthread_mutex_lock(&c->mu);
  /* len leaves out the terminating NUL. A mismatch is only tallied here, and the test thread
     checks the tally later. */
  if (strlen(data) != len) ++c->bad_len;
  if (c->count < MAX_EVENTS) {
    c->types[c->count] = type;
    c->datas[c->count] = data;
    ++c->count;
  } else {
    /* A full collector drops the event and count stays at 64, so waiting for more than 64 events
       always times out. */
    tessark_free_event_data(type, data);
  }
  pthread_cond_broadcast(&c->cv);
  pthread_mutex_unlock(&c->mu);
}

/* Waits up to 30 s (a hang guard, not a timing check) until n events are in. */
static int collector_wait(collector* c, int n) {
  /* The deadline is absolute and set once, so early wakeups do not extend the wait. It uses
     CLOCK_REALTIME because a condition variable with default attributes measures against that
     clock. */
  struct timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += 30;
  pthread_mutex_lock(&c->mu);
  while (c->count < n) {
    if (pthread_cond_timedwait(&c->cv, &c->mu, &deadline) == ETIMEDOUT) break;
  }
  /* May be more than n if further events came in meanwhile. Callers that expect a stream of events
     therefore test with >= and not ==. */
  int got = c->count;
  pthread_mutex_unlock(&c->mu);
  if (got < n) fprintf(stderr, "timed out waiting for event %d (have %d)\n", n, got);
  return got;
}

static int collector_count(collector* c) {
  pthread_mutex_lock(&c->mu);
  int n = c->count;
  pthread_mutex_unlock(&c->mu);
  return n;
}

/* ---- text helpers ------------------------------------------------------------------------ */

/* The keys of a flat JSON object, in order, joined with ",": {"a":1,"b":"x"} gives "a,b". Nested
 * values are skipped whole. */
static void json_keys(const char* json, char* out, size_t size) {
  size_t n = 0;
  int depth = 0;
  bool in_string = false, is_key = false;
  out[0] = '\0';
  for (const char* p = json; p && *p; ++p) {
    if (in_string) {
      /* An escape is copied as written, both characters. The extra step past the second one keeps
         \" from ending the string. */
      if (*p == '\\') {
        if (is_key && depth == 1 && n + 2 < size) {
          out[n++] = p[0];
          out[n++] = p[1];
        }
        ++p;
      } else if (*p == '"') {
        in_string = false;
      } else if (is_key && depth == 1 && n + 1 < size) {
        out[n++] = *p;
      }
      continue;
    }
    if (*p == '{' || *p == '[') ++depth;
    if (*p == '}' || *p == ']') --depth;
    if (*p == '"') {
      in_string = true;
      char prev = p[-1];
      /* A string is a key only at the outer level and right after { or a comma. In {"a":1,"b":"x"}
         the quote before x follows a colon, so x is left out. */
      is_key = depth == 1 && (prev == '{' || prev == ',');
      if (is_key && n > 0 && n + 1 < size) out[n++] = ',';
    }
  }
  out[n] = '\0';
}

#define CHECK_KEYS(json, expected)       \
  do {                                   \
    char keys_[512];                     \
    json_keys((json), keys_, sizeof keys_); \
    CHECK_STR(keys_, (expected));        \
  } while (0)

/* ---- the fixture server ------------------------------------------------------------------ */

static int port = 0;
static char origin[64];

static bool start_server(void) {
  int control_port = 0;
  if (!fixture_start(&port, &control_port)) return false;
  snprintf(origin, sizeof origin, "http://127.0.0.1:%d", port);
  return true;
}
static void stop_server(void) { fixture_stop(); }

/* Reads one number from a fresh copy of the history and frees the copy afterwards. */
static long history_int(const char* key) {
  char* h = tessark_quality_history();
  long v = json_int(h, key);
  tessark_free_event_data(NULL, h);
  return v;
}

/* ---- tests ------------------------------------------------------------------------------- */

static void test_history_of_a_fresh_monitor(void) {
  char* h = tessark_quality_history();
  CHECK_STR(h, "{\"current_level\":\"Bad\",\"rtt_samples\":{\"avg_rtt_ms\":0,\"jitter_ms\":0,\"max_rtt_ms\":0,"
               "\"min_rtt_ms\":0,\"sample_count\":0}}");
  tessark_free_event_data(h, NULL);
}

static void read_history(collector* c, const char* data) {
  (void)data;
  /* Kept for the test thread to check; collector_free releases it. */
  c->reaction_text = tessark_quality_history();
}

/* Call only after the wait for the result, since it reads c without the lock. With no event it
   returns early, as slot 0 would still be NULL. */
static void check_result_shape(collector* c) {
  if (c->count < 1) return;
  CHECK_STR(c->types[0], "quality_result");
  CHECK(c->bad_len == 0);
  CHECK_KEYS(c->datas[0], "level,avg_rtt_ms,jitter_ms,packet_loss_rate,connection_type");
  CHECK(strstr(c->datas[0], ",\"packet_loss_rate\":0.0,\"connection_type\":\"Unknown\"}") != NULL);
}

static void test_evaluations(void) {
  /* The lock is released before the callback: reading the history from it must not see "busy". */
  collector first;
  collector_init(&first);
  first.react = read_history;
  tessark_evaluate_quality(S(origin), on_event, &first); /* "/" is "no route": a 404 is an answer */
  CHECK(collector_wait(&first, 1) == 1);
  check_result_shape(&first);
  CHECK_KEYS(first.reaction_text, "current_level,rtt_samples");
  /* The count is exact: the monitor was fresh and this probe is already recorded when its callback
     runs. */
  CHECK(json_int(first.reaction_text, "sample_count") == 1);
  collector_free(&first);

  /* Two at once: two results, two more samples. */
  collector a, b;
  collector_init(&a);
  collector_init(&b);
  tessark_evaluate_quality(S(origin), on_event, &a);
  tessark_evaluate_quality(S(origin), on_event, &b);
  CHECK(collector_wait(&a, 1) == 1);
  CHECK(collector_wait(&b, 1) == 1);
  check_result_shape(&a);
  check_result_shape(&b);
  char* h = tessark_quality_history();
  /* One sample from the first evaluation plus these two. */
  CHECK(json_int(h, "sample_count") == 3);
  CHECK(strstr(h, "\"rtt_samples\":{\"avg_rtt_ms\":") != NULL);
  tessark_free_event_data(NULL, h);
  collector_free(&a);
  collector_free(&b);
}

static void test_failed_evaluation_and_busy_history(void) {
  /* Must be read before the stalled probe starts, because the history holds no numbers while it
     runs. */
  long avg_before = history_int("avg_rtt_ms");
  collector c;
  collector_init(&c);
  char target[128];
  snprintf(target, sizeof target, "%s/stall-before-head", origin);
  tessark_evaluate_quality(S(target), on_event, &c);
  /* While the stalled probe holds the monitor the history answers at once with "busy". */
  bool saw_busy = false;
  /* Polls about 3000 times with 1 ms pauses, roughly 3 s at least, and gives up early if the
     result arrives first. */
  for (int i = 0; i < 3000 && !saw_busy && collector_count(&c) == 0; ++i) {
    char* h = tessark_quality_history();
    if (h && strcmp(h, "{\"current_level\":\"busy\",\"rtt_samples\":null}") == 0) saw_busy = true;
    tessark_free_event_data(NULL, h);
    if (!saw_busy) sleep_ms(1);
  }
  CHECK(saw_busy);
  if (collector_wait(&c, 1) == 1) {
    const char* d = c.datas[0];
    CHECK_STR(c.types[0], "quality_result");
    /* A failure carries an extra error key and lists its keys alphabetically, unlike a successful
       result, which starts with level. */
    CHECK_KEYS(d, "avg_rtt_ms,connection_type,error,jitter_ms,level,packet_loss_rate");
    char prefix[256];
    snprintf(prefix, sizeof prefix, "\"error\":\"internal error: HEAD %s/: ", target);
    CHECK(strstr(d, prefix) != NULL);
    /* The statistics are those of the earlier samples. */
    CHECK(json_int(d, "avg_rtt_ms") == avg_before);
    CHECK(strstr(d, "\"packet_loss_rate\":0.0}") != NULL);
  }
  /* Still the three samples of test_evaluations: a failed probe adds none. */
  CHECK(history_int("sample_count") == 3);
  collector_free(&c);
}

static void test_null_and_unknown_arguments(void) {
  tessark_evaluate_quality(S(origin), NULL, NULL);
  CHECK(tessark_quality_subscribe(S(origin), 10, NULL, NULL) == NULL);
  tessark_quality_unsubscribe(NULL);
  /* Stands in for a handle the library never gave out. The check below notices if unsubscribing
     writes through the pointer. */
  int not_a_subscription = 0;
  tessark_quality_unsubscribe((tessark_subscription*)&not_a_subscription);
  CHECK(not_a_subscription == 0);
  tessark_free_event_data(NULL, NULL);

  /* Interval 0 never probes (so the default URL is never reached), yet gives a live record. */
  collector c;
  collector_init(&c);
  tessark_subscription* idle = tessark_quality_subscribe(NONE, 0, on_event, &c);
  CHECK(idle != NULL);
  sleep_ms(100);
  CHECK(collector_count(&c) == 0);
  tessark_quality_unsubscribe(idle);
  tessark_quality_unsubscribe(idle); /* no longer known: ignored */
  /* Freeing is fine here, unlike for the collectors below, because interval 0 produces no events
     that could arrive late. */
  collector_free(&c);
}

/* Collectors of subscriptions are never torn down: an event already under way when
 * tessark_quality_unsubscribe returns may still arrive. */
static collector changes, quiet, from_callback_events;

static void test_subscription_reports_changes(void) {
  collector_init(&changes);
  tessark_subscription* sub = tessark_quality_subscribe(S(origin), 5, on_event, &changes);
  CHECK(sub != NULL);
  if (collector_wait(&changes, 1) >= 1) {
    CHECK_STR(changes.types[0], "quality_change");
    CHECK_KEYS(changes.datas[0], "avg_rtt_ms,jitter_ms,level,previous_level,sample_count,trend");
    /* sample_count is 1 although the shared history already holds three, so a subscription counts
       its own samples. With no earlier level to compare, previous_level is null. */
    CHECK(strstr(changes.datas[0], ",\"previous_level\":null,\"sample_count\":1,\"trend\":\"unknown\"}") != NULL);
  }
  tessark_quality_unsubscribe(sub);
  int at_unsubscribe = collector_count(&changes);
  sleep_ms(200);
  /* Allows for the one event that may have been under way: with 4 at unsubscribe, 5 passes and 6
     fails. */
  CHECK(collector_count(&changes) <= at_unsubscribe + 1);
  CHECK(changes.bad_len == 0);

  /* Probes that all fail send nothing. */
  collector_init(&quiet);
  char dead[64];
  snprintf(dead, sizeof dead, "http://127.0.0.1:%d", closed_port());
  tessark_subscription* failing = tessark_quality_subscribe(S(dead), 5, on_event, &quiet);
  sleep_ms(300);
  CHECK(collector_count(&quiet) == 0);
  tessark_quality_unsubscribe(failing);
}

static void subscribe_from_callback(collector* c, const char* data) {
  (void)data;
  /* Reports to a separate collector, so c still receives just its single evaluation result. */
  c->reaction_subscription = tessark_quality_subscribe(S(origin), 5, on_event, &from_callback_events);
}

static void test_subscribe_inside_a_callback(void) {
  /* Must be ready before the evaluation starts, since the new subscription may deliver events as
     soon as the callback creates it. */
  collector_init(&from_callback_events);
  collector c;
  collector_init(&c);
  c.react = subscribe_from_callback;
  tessark_evaluate_quality(S(origin), on_event, &c);
  CHECK(collector_wait(&c, 1) == 1);
  CHECK(c.reaction_subscription != NULL);
  if (collector_wait(&from_callback_events, 1) >= 1) CHECK_STR(from_callback_events.types[0], "quality_change");
  tessark_quality_unsubscribe(c.reaction_subscription);
  /* c can go although the subscription's events may still arrive, because those use the static
     collector. */
  collector_free(&c);
}

int main(void) {
  /* Without this, writing to a socket whose peer has closed would kill the process; now the write
     fails with EPIPE. */
  signal(SIGPIPE, SIG_IGN);
  if (!start_server()) {
    fprintf(stderr, "could not start the fixture server\n");
    return 1;
  }
  test_history_of_a_fresh_monitor();
  /* Leaves exactly three samples in the shared monitor, which the next test relies on. */
  test_evaluations();
  test_failed_evaluation_and_busy_history();
  test_null_and_unknown_arguments();
  test_subscription_reports_changes();
  test_subscribe_inside_a_callback();
  stop_server();
  if (failures) fprintf(stderr, "%d check(s) failed\n", failures);
  else printf("all quality checks passed\n");
  return failures ? 1 : 0;
}
