/* The C interface as a C program sees it: only the public header and the shared library, against
 * the fixture server on 127.0.0.1. The checks of handle numbering need a fresh process, so the
 * tests run in a fixed order from main. */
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
#include <strings.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "tessark.h"
#include "fixture_process.h"
#include "test_checks.h"

/* Runs the exported functions of the library against a local fixture server and compares return
   values, events and payload texts with exact expectations. Requests report to a collector, which
   a callback fills on the thread that runs it and which the test reads through waiting or counting
   helpers; echoed bodies are decoded from base64 to see what went over the wire. The tests share
   state and so depend on their order: next_handle predicts the number of the next client, and the
   first test leaves behind control_client and destroyed_handle for later ones. Failed checks are
   counted, the run goes on, and main turns the count into the exit status. */
extern char** environ;

/* ---- checks ------------------------------------------------------------------------------ */

#define CHECK_HAS(text, needle)                                                                     \
  do {                                                                                              \
    const char* t_ = (text);                                                                        \
    if (t_ == NULL || strstr(t_, (needle)) == NULL) {                                               \
      fprintf(stderr, "%s:%d: %s not found in %s\n", __FILE__, __LINE__, (needle), t_ ? t_ : "(null)"); \
      ++failures;                                                                                   \
    }                                                                                               \
  } while (0)

/* ---- event collector --------------------------------------------------------------------- */

typedef struct {
  /* Both strings come from the library through the callback and belong to the collector once
     stored; collector_free hands them back through tessark_free_event_data. */
  char* type;
  char* data;
  /* The thread that ran the callback. Tests compare it with their own thread to prove that a
     report was made inside the call and not by a worker. */
  pthread_t thread;
} event;

/* The mutex guards the fields while callbacks may still arrive. A stored event is written before
   count covers it and is neither moved nor changed afterwards, so a test that has seen count above
   i under the lock may read events[i] without it. */
typedef struct {
  pthread_mutex_t mu;
  pthread_cond_t cv;
  event events[64];
  int count;
  /* Events past the 64 slots: these are freed on arrival and leave only this count. */
  int overflow;
  /* Events whose reported length differed from strlen of their data; event_data checks that it
     stays 0. */
  int bad_len;
} collector;

static void collector_init(collector* c) {
  memset(c, 0, sizeof *c);
  pthread_mutex_init(&c->mu, NULL);
  pthread_cond_init(&c->cv, NULL);
}

/* Call this only when no request can still report to the collector, since a later callback would
   lock a destroyed mutex. Strings taken out of the collector are invalid from here on, which is
   why blocking_get copies its payload first. */
static void collector_free(collector* c) {
  for (int i = 0; i < c->count; ++i) tessark_free_event_data(c->events[i].type, c->events[i].data);
  pthread_cond_destroy(&c->cv);
  pthread_mutex_destroy(&c->mu);
}

static void collector_add(collector* c, char* type, char* data, size_t len) {
  pthread_mutex_lock(&c->mu);
  /* The length passed to the callback must match the NUL-terminated text. A NUL inside the data
     would show here too, because strlen would stop short of len. */
  if (strlen(data) != len) ++c->bad_len;
  if (c->count < 64) {
    c->events[c->count].type = type;
    c->events[c->count].data = data;
    c->events[c->count].thread = pthread_self();
    ++c->count;
  } else {
    ++c->overflow;
    /* No slot takes ownership of these strings, so they have to be released here. */
    tessark_free_event_data(type, data);
  }
  /* Signalled while the mutex is held: a waiter cannot return, and its test cannot go on to
     destroy the condition variable, before this thread has finished with it. */
  pthread_cond_broadcast(&c->cv);
  pthread_mutex_unlock(&c->mu);
}

/* Takes over type and data, so it must not free them itself; user_data has to be a collector that
   outlives the request. */
static void on_event(char* type, char* data, size_t len, void* user_data) {
  collector_add((collector*)user_data, type, data, len);
}

/* Waits up to 30 s (a hang guard, not a timing check) until n events are in. */
static int collector_wait(collector* c, int n) {
  struct timespec deadline;
  /* The condition variable has default attributes, so its timed wait measures against
     CLOCK_REALTIME. The deadline is absolute: wakeups for other events or for no reason do not
     extend the 30 s. */
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += 30;
  pthread_mutex_lock(&c->mu);
  /* The count is tested again after each wakeup, which covers spurious wakeups and waits for
     several events. If n events are already in, the loop does not wait at all. */
  while (c->count < n) {
    if (pthread_cond_timedwait(&c->cv, &c->mu, &deadline) == ETIMEDOUT) break;
  }
  /* Copied under the lock. The result can be above n when more events came in, or below it after a
     time-out, so callers compare it with what they need. */
  int got = c->count;
  pthread_mutex_unlock(&c->mu);
  if (got < n) fprintf(stderr, "timed out waiting for event %d (have %d)\n", n, got);
  return got;
}

/* Does not wait, so it can show that an event came before a call returned, or, after a pause, that
   none came. */
static int collector_count(collector* c) {
  pthread_mutex_lock(&c->mu);
  int n = c->count;
  pthread_mutex_unlock(&c->mu);
  return n;
}

/* The data of event i once it is in, or NULL. */
static const char* event_data(collector* c, int i) {
  /* Indexes start at 0, so event 0 needs a count of 1. The index is the order of arrival, not of
     starting: a test with several requests under way cannot tell from it which one reported. The
     returned text stays owned by the collector. */
  if (collector_wait(c, i + 1) <= i) return NULL;
  CHECK_STR(c->events[i].type, "http_result");
  CHECK(c->bad_len == 0);
  return c->events[i].data;
}

/* ---- small text helpers ------------------------------------------------------------------ */

static int port = 0, control_port = 0;

static const char* url(const char* fmt, ...) {
  /* Eight buffers for each thread are used in turn, so a result stays valid until the eighth
     further call on the same thread. They are thread-local because callbacks also build URLs, on
     threads other than the test's. */
  static _Thread_local char buf[8][512];
  static _Thread_local int next = 0;
  char* out = buf[next++ % 8];
  int n = snprintf(out, 512, "http://127.0.0.1:%d", port);
  va_list ap;
  va_start(ap, fmt);
  /* The path is written behind the prefix into what is left of the 512 bytes. With port 8080 the
     prefix has 21 characters, which leaves 491 including the NUL. The path is a printf format, so
     a literal percent sign in it must be doubled. */
  vsnprintf(out + n, (size_t)(512 - n), fmt, ap);
  va_end(ap);
  return out;
}

/* The integer after "key": in a flat JSON text; -1 when absent. */
static int b64_value(char c) {
  /* Maps a character of the standard base64 alphabet to its six bits: 'b' gives 27, 'm' gives 38,
     '0' gives 52. Padding does not get here, because body_of stops at the first '='. */
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

/* Decodes the "body_base64" member of a payload into a NUL-terminated buffer (caller frees). */
static char* body_of(const char* payload, size_t* out_len) {
  const char* key = "\"body_base64\":\"";
  /* A NULL payload, as event_data returns after a time-out, or one without the member gives NULL,
     so a call can be nested directly around event_data. */
  const char* at = payload ? strstr(payload, key) : NULL;
  if (at == NULL) return NULL;
  at += strlen(key);
  const char* end = strchr(at, '"');
  size_t n = (size_t)(end - at);
  /* Four characters carry at most three bytes, and one more byte holds the NUL. "bm9wZQ==" has 8
     characters and gets 7 bytes, of which "nope" and its NUL use 5. */
  char* out = malloc(n / 4 * 3 + 1);
  size_t len = 0;
  unsigned acc = 0;
  int bits = 0;
  for (size_t i = 0; i < n && at[i] != '='; ++i) {
    /* Bits gather at the low end of acc, and a byte is taken out as soon as eight are there. For
       "bm", 27 and 38 make 1766 with 12 bits; shifted right by the 4 bits left over, that is 110,
       the letter 'n'. Bits already used stay above and are masked off, and the unsigned shift may
       drop them at the top. */
    acc = (acc << 6) | (unsigned)b64_value(at[i]);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[len++] = (char)((acc >> bits) & 0xFF);
    }
  }
  /* The NUL lets callers search text bodies with strstr. A binary body may hold zero bytes of its
     own, so its size must be taken from out_len. */
  out[len] = '\0';
  if (out_len) *out_len = len;
  return out;
}

/* Searches without regard to ASCII case by setting bit 32 in both characters: 'A' (65) becomes 'a'
   (97), while digits, quotes and '-' already have that bit. It is used for header names, whose
   case the tests leave open. NULL or empty text contains nothing. */
static bool contains_ci(const char* text, const char* needle) {
  size_t n = strlen(needle);
  for (; text && *text; ++text) {
    size_t i = 0;
    while (i < n && text[i] && (text[i] | 32) == (needle[i] | 32)) ++i;
    if (i == n) return true;
  }
  return false;
}

/* ---- the fixture server ------------------------------------------------------------------ */

static bool start_server(void) { return fixture_start(&port, &control_port); }
static void stop_server(void) { fixture_stop(); }

/* ---- helpers that run requests ----------------------------------------------------------- */

static uint64_t control_client = 0;

/* One GET through the library, waited for; the payload (caller frees) or NULL. */
static char* blocking_get(uint64_t client, const char* target) {
  collector c;
  collector_init(&c);
  tessark_http_get(client, S(target), NULL, 0, on_event, &c);
  char* out = NULL;
  /* The event's string goes back to the library in collector_free, so the caller gets a copy of
     its own, to be released with free. */
  if (collector_wait(&c, 1) >= 1) out = strdup(c.events[0].data);
  collector_free(&c);
  return out;
}

/* The fixture's count of requests in flight, asked on its uncounted control port. */
static long server_inflight(void) {
  char target[128];
  snprintf(target, sizeof target, "http://127.0.0.1:%d/connections", control_port);
  char* payload = blocking_get(control_client, target);
  /* The count is in the response body, so the payload is unwrapped from base64 before the number
     is read. control_client sends the request, so test_create_and_numbering must have run. */
  char* body = body_of(payload, NULL);
  long n = json_int(body, "inflight");
  free(body);
  free(payload);
  return n;
}

/* Asks up to 600 times with 50 ms between, so it gives up after 30 s plus the time of the queries.
   The count must equal n exactly: a stalled request left over from an earlier step would keep it
   from matching. */
static bool wait_inflight(long n) {
  for (int i = 0; i < 600; ++i) {
    if (server_inflight() == n) return true;
    sleep_ms(50);
  }
  fprintf(stderr, "server never reached %ld requests in flight (has %ld)\n", n, server_inflight());
  return false;
}

static long metric(uint64_t client, const char* key) {
  char* m = tessark_http_metrics(client);
  long v = json_int(m, key);
  /* The metrics text is allocated by the library and must go back to it. Either argument position
     takes a single string, with NULL for the other. */
  tessark_free_event_data(NULL, m);
  return v;
}

/* ---- tests ------------------------------------------------------------------------------- */

static uint64_t next_handle = 1; /* the handle the next successful create must return */

/* Expects successful creates to be numbered one after another across the process. A test that
   makes a client without this function has to advance next_handle itself, as
   test_callbacks_that_reenter does, or all later checks are off by one. */
static uint64_t create_ok(const char* config) {
  uint64_t h = tessark_http_client_create(config);
  if (h != next_handle) fprintf(stderr, "create(%s) gave %llu, expected %llu\n", config, (unsigned long long)h,
                                (unsigned long long)next_handle);
  CHECK(h == next_handle);
  ++next_handle;
  return h;
}

static uint64_t destroyed_handle = 0;

/* Has to run first, because it expects the first client of the process to get handle 1. */
static void test_create_and_numbering(void) {
  uint64_t first = create_ok("{}");
  /* Each of these must be refused: blank or malformed JSON, text after the object, a value of the
     wrong type, certificate files that cannot be used, and a manual proxy with no URL or an
     unsupported scheme. None may use up a number, which the next create_ok proves by expecting 2. */
  const char* refused[] = {
      "", "   ", "\xff{}", "{} x", "{}{}", "{\"max_concurrency\":\"many\"}", "[",
      "{\"tls\":{\"ca_cert_path\":\"/nonexistent/ca.pem\"}}", "{\"tls\":{\"ca_cert_path\":\"/dev/zero\"}}", "{\"proxy\":{\"mode\":\"manual\"}}",
      "{\"proxy\":{\"mode\":\"manual\",\"url\":\"ftp://127.0.0.1:1\"}}",
  };
  CHECK(tessark_http_client_create(NULL) == 0);
  for (size_t i = 0; i < sizeof refused / sizeof *refused; ++i) {
    uint64_t h = tessark_http_client_create(refused[i]);
    if (h != 0) fprintf(stderr, "config %s was accepted\n", refused[i]);
    CHECK(h == 0);
  }
  /* White space around the object is accepted, in contrast to the refused text that consists of
     nothing else. */
  uint64_t second = create_ok(" {\"connect_timeout_ms\":2000}\r\n");
  tessark_http_client_destroy(first);
  /* Destroying a handle a second time, or handle 0, must do nothing. The create that follows
     expects 3, so the number of the destroyed client is not given out again. */
  tessark_http_client_destroy(first);
  tessark_http_client_destroy(0);
  create_ok("{}");
  destroyed_handle = first;
  /* Stays alive until the end of main: later tests use it as a client with no default headers and
     no circuit breaker, and wait_inflight queries the server through it. */
  control_client = second;
}

static void test_fixed_results_for_dead_handles(void) {
  collector c;
  collector_init(&c);
  /* The three ways a handle can be dead: the reserved 0, a number far above any given out, and
     that of a destroyed client. */
  const uint64_t handles[] = {0, 1000000, destroyed_handle};
  for (int i = 0; i < 3; ++i) {
    uint64_t h = handles[i];
    CHECK(tessark_http_cancel_request(h, 1) == -1);
    CHECK(tessark_http_network_changed(h) == 1);
    tessark_http_client_cancel_all(h);
    tessark_http_adaptive_timeout_config(h, 1, 10, 100, 1500, 8);
    char* m = tessark_http_metrics(h);
    char* b = tessark_http_circuit_breaker_state(h);
    /* Handle 0 gives NULL, while other dead handles give fixed texts. Those texts are allocated
       too, so both cases go through the same free below, which accepts NULL. */
    if (h == 0) {
      CHECK(m == NULL);
      CHECK(b == NULL);
    } else {
      CHECK_STR(m, "{}");
      CHECK_STR(b, "{\"state\":\"disabled\"}");
    }
    tessark_free_event_data(m, b);
    tessark_http_execute(h, S("GET"), S(url("/echo")), NONE, NONE, NULL, 0, on_event, &c);
    /* No request was started, so the returned id is 0, and the callback stays silent as well. */
    CHECK(tessark_http_execute_with_id(h, S("GET"), S(url("/echo")), NONE, NONE, NULL, 0, on_event, &c) == 0);
    tessark_http_get(h, S(url("/echo")), NULL, 0, on_event, &c);
    tessark_http_post(h, S(url("/echo")), NONE, NONE, NULL, 0, on_event, &c);
    tessark_http_multipart(h, "POST", S(url("/echo")), NULL, 0, NULL, 0, on_event, &c);
  }
  /* Nothing was started, so nothing can arrive later either. */
  CHECK(collector_count(&c) == 0);
  for (int i = 0; i < collector_count(&c); ++i) fprintf(stderr, "unexpected event %s\n", c.events[i].data);
  collector_free(&c);

  tessark_free_event_data(NULL, NULL);
  tessark_free_result(NULL);
  tessark_result empty = {7, NULL};
  tessark_free_result(&empty);
  /* Gives a result a string that the library allocated, so that tessark_free_result has something
     to release. The struct itself is on the stack and remains the caller's. */
  tessark_result held = {0, tessark_http_metrics(control_client)};
  tessark_free_result(&held);
}

static void test_handle_marked_before_it_was_handed_out(void) {
  /* Destroys a number that no client has yet. The mark stays with the number: the client created
     next gets this very handle, and its requests run without their results being delivered. */
  tessark_http_client_destroy(next_handle);
  uint64_t h = create_ok("{}");
  collector c;
  collector_init(&c);
  tessark_http_get(h, S(url("/status/200")), NULL, 0, on_event, &c);
  /* The request has ended once the metrics count it; its result must stay undelivered. */
  for (int i = 0; i < 600 && metric(h, "http_requests") < 1; ++i) sleep_ms(20);
  CHECK(metric(h, "http_requests") == 1);
  /* The metrics may count the request slightly before a result would be delivered, so a wrong
     delivery gets 200 ms to show up. */
  sleep_ms(200);
  CHECK(collector_count(&c) == 0);
  tessark_http_client_destroy(h);
  collector_free(&c);
}

static void test_unsupported_method_on_callers_thread(void) {
  const uint64_t live = control_client;
  /* The error names the method in upper case by Unicode rules (sharp s becomes SS) and escaped for
     JSON. Two rows use dead handles and expect the same error, so the method is judged before the
     client is looked up. The literal with the sharp s is split because the 'e' after it would
     otherwise be read as part of the hex escape. */
  const struct {
    uint64_t client;
    const char* method;
    const char* expected;
  } cases[] = {
      {live, "trace", "{\"error\":\"Unsupported HTTP method: TRACE\"}"},
      {live, "stra\xc3\x9f" "e", "{\"error\":\"Unsupported HTTP method: STRASSE\"}"},
      {1000000, "Connect", "{\"error\":\"Unsupported HTTP method: CONNECT\"}"},
      {destroyed_handle, "x\"y", "{\"error\":\"Unsupported HTTP method: X\\\"Y\"}"},
  };
  for (size_t i = 0; i < sizeof cases / sizeof *cases; ++i) {
    collector c;
    collector_init(&c);
    tessark_http_execute(cases[i].client, S(cases[i].method), S(url("/echo")), NONE, NONE, NULL, 0, on_event, &c);
    /* Checked without waiting: the report has to be in when the call returns. The identified
       variant reports the same way and returns id 0, since there is no request to cancel. */
    CHECK(collector_count(&c) == 1);
    CHECK(tessark_http_execute_with_id(cases[i].client, S(cases[i].method), S(url("/echo")), NONE, NONE, NULL, 0,
                                       on_event, &c) == 0);
    CHECK(collector_count(&c) == 2);
    for (int k = 0; k < collector_count(&c); ++k) {
      CHECK_STR(c.events[k].data, cases[i].expected);
      CHECK(pthread_equal(c.events[k].thread, pthread_self()));
    }
    collector_free(&c);
  }
  collector c;
  collector_init(&c);
  /* Handle 0 is the exception: even an unsupported method is not reported for it, so this
     collector must stay empty. */
  tessark_http_execute(0, S("trace"), S(url("/echo")), NONE, NONE, NULL, 0, on_event, &c);
  /* A NULL callback is never called, for any method. */
  tessark_http_execute(live, S("trace"), S(url("/echo")), NONE, NONE, NULL, 0, NULL, NULL);
  CHECK(tessark_http_execute_with_id(live, S("GET"), S(url("/echo")), NONE, NONE, NULL, 0, NULL, NULL) == 0);
  tessark_http_get(live, S(url("/echo")), NULL, 0, NULL, NULL);
  tessark_http_post(live, S(url("/echo")), NONE, NONE, NULL, 0, NULL, NULL);
  tessark_http_multipart(live, NULL, S(url("/echo")), NULL, 0, NULL, 0, NULL, NULL);
  CHECK(collector_count(&c) == 0);
  collector_free(&c);
}

/* Without a body, a method that defines content still says how long its content is (0): servers
 * may refuse a POST that has no length. */
static void test_method_parsing_reaches_the_wire(void) {
  /* Methods match in any letter case, and an empty slice means GET. The framed flag marks the
     methods that must announce an empty body with a Content-Length of 0; GET and DELETE must not
     send that header. */
  const struct {
    tessark_slice method;
    const char* wire;
    bool framed;
  } cases[] = {
      {S("get"), "\"method\":\"GET\"", false},
      {S("Patch"), "\"method\":\"PATCH\"", true},
      {{NULL, 0}, "\"method\":\"GET\"", false},
      {S("po\xc5\xbft"), "\"method\":\"POST\"", true}, /* U+017F upper-cases to S */
      {S("put"), "\"method\":\"PUT\"", true},
      {S("delete"), "\"method\":\"DELETE\"", false},
  };
  for (size_t i = 0; i < sizeof cases / sizeof *cases; ++i) {
    collector c;
    collector_init(&c);
    tessark_http_execute(control_client, cases[i].method, S(url("/echo")), NONE, NONE, NULL, 0, on_event, &c);
    char* body = body_of(event_data(&c, 0), NULL);
    CHECK_HAS(body, cases[i].wire);
    if (cases[i].framed) CHECK_HAS(body, "[\"Content-Length\",\"0\"]");
    else CHECK(body != NULL && strstr(body, "Content-Length") == NULL);
    /* An empty body must not be announced as chunked either, whatever the method. */
    CHECK(body != NULL && strstr(body, "Transfer-Encoding") == NULL);
    free(body);
    collector_free(&c);
  }
}

static void test_result_payloads(void) {
  uint64_t h = create_ok("{}");
  collector c;
  collector_init(&c);

  /* A binary body survives the base64 round trip. */
  tessark_http_get(h, S(url("/bytes/1000")), NULL, 0, on_event, &c);
  const char* ok = event_data(&c, 0);
  CHECK(ok && strncmp(ok, "{\"body_base64\":\"", 16) == 0);
  CHECK_HAS(ok, "\"elapsed_ms\":");
  CHECK_HAS(ok, "\"headers\":{");
  /* The first match must also be the very end of the text, so status is the last member and
     nothing follows it. */
  CHECK(ok && strstr(ok, ",\"status\":200}") == ok + strlen(ok) - strlen(",\"status\":200}"));
  size_t len = 0;
  char* bytes = body_of(ok, &len);
  CHECK(len == 1000);
  bool same = bytes != NULL && len == 1000;
  /* The fixture fills the body with the index modulo 251: byte 250 is 250, byte 251 is 0 again and
     byte 256 is 5. A lost or shifted byte would break the pattern. */
  for (size_t i = 0; same && i < len; ++i) same = (unsigned char)bytes[i] == i % 251;
  CHECK(same);
  free(bytes);

  /* Error statuses arrive like responses, with the body and no headers. */
  tessark_http_get(h, S(url("/status/404?body=nope")), NULL, 0, on_event, &c);
  CHECK_STR(event_data(&c, 1), "{\"body_base64\":\"bm9wZQ==\",\"elapsed_ms\":0,\"headers\":{},\"status\":404}");
  tessark_http_get(h, S(url("/status/204")), NULL, 0, on_event, &c);
  CHECK_HAS(event_data(&c, 2), "{\"body_base64\":\"\",\"elapsed_ms\":");

  /* Identified requests count 1, 2, 3 on a new client. */
  uint64_t id1 = tessark_http_execute_with_id(h, S("GET"), S(url("/status/404?body=x")), NONE, NONE, NULL, 0,
                                              on_event, &c);
  /* The three plain requests before this one used no number: ids are counted for each client and
     only for requests that ask for one. */
  CHECK(id1 == 1);
  CHECK_STR(event_data(&c, 3), "{\"body_base64\":\"eA==\",\"elapsed_ms\":0,\"headers\":{},\"request_id\":1,\"status\":404}");

  char refused[128];
  snprintf(refused, sizeof refused, "http://127.0.0.1:%d/", closed_port());
  tessark_http_get(h, S(refused), NULL, 0, on_event, &c);
  const char* err = event_data(&c, 4);
  /* A failed connection gives an object that starts with the error and has no status, which is how
     a caller tells it from an error status sent by the server. */
  CHECK(err && strncmp(err, "{\"error\":\"", 10) == 0 && strstr(err, "\"status\"") == NULL);
  uint64_t id2 = tessark_http_execute_with_id(h, S("GET"), S(refused), NONE, NONE, NULL, 0, on_event, &c);
  CHECK(id2 == 2);
  err = event_data(&c, 5);
  CHECK(err && strncmp(err, "{\"error\":\"", 10) == 0);
  CHECK_HAS(err, "\",\"request_id\":2}");

  /* Cancelled by id: the payload names the id and nothing else. */
  uint64_t id3 = tessark_http_execute_with_id(h, S("GET"), S(url("/stall-before-head")), NONE, NONE, NULL, 0,
                                              on_event, &c);
  CHECK(id3 == 3);
  /* Returns 0 for a request that is still under way and -1 for an id this client never gave out. */
  CHECK(tessark_http_cancel_request(h, id3) == 0);
  CHECK(tessark_http_cancel_request(h, 99) == -1);
  CHECK_STR(event_data(&c, 6), "{\"request_id\":3,\"type\":\"cancelled\"}");
  /* Cancel-all gives an identified request the same payload, one without an id an error text. */
  uint64_t id4 = tessark_http_execute_with_id(h, S("GET"), S(url("/stall-before-head")), NONE, NONE, NULL, 0,
                                              on_event, &c);
  tessark_http_get(h, S(url("/stall-before-head")), NULL, 0, on_event, &c);
  /* Both requests must have reached the server before the cancel. The count has to be exactly 2,
     so this also waits until the server has dropped request 3, cancelled above. */
  CHECK(wait_inflight(2));
  tessark_http_client_cancel_all(h);
  const char* a = event_data(&c, 7);
  const char* b = event_data(&c, 8);
  /* The two cancellations may arrive in either order. The third character tells them apart, 'e' in
     {"error" and 'r' in {"request_id", and after the swap a is the identified one. */
  if (a && b && a[2] == 'e') {
    const char* t = a;
    a = b;
    b = t;
  }
  char expected[64];
  snprintf(expected, sizeof expected, "{\"request_id\":%llu,\"type\":\"cancelled\"}", (unsigned long long)id4);
  CHECK_STR(a, expected);
  CHECK_STR(b, "{\"error\":\"internal error: request cancelled\"}");
  tessark_http_client_destroy(h);
  collector_free(&c);

  /* A failure whose text says "cancelled" is still a failure: the host is cancelled.example and
   * the unreachable proxy keeps every lookup of it off the network. */
  char config[256];
  snprintf(config, sizeof config, "{\"proxy\":{\"mode\":\"manual\",\"url\":\"http://127.0.0.1:%d\"}}", closed_port());
  uint64_t p = create_ok(config);
  collector_init(&c);
  uint64_t id = tessark_http_execute_with_id(p, S("GET"), S("http://cancelled.example/"), NONE, NONE, NULL, 0,
                                             on_event, &c);
  err = event_data(&c, 0);
  CHECK_HAS(err, "cancelled.example");
  /* A real cancellation carries a "type" member, so its absence shows that the word in the host
     name was not mistaken for one. */
  CHECK(err && strncmp(err, "{\"error\":\"", 10) == 0 && strstr(err, "\"type\"") == NULL);
  char tail[64];
  snprintf(tail, sizeof tail, "\"request_id\":%llu}", (unsigned long long)id);
  CHECK_HAS(err, tail);
  tessark_http_client_destroy(p);
  collector_free(&c);
}

static void test_bodies_headers_and_timeouts(void) {
  uint64_t h = control_client;
  collector c;
  collector_init(&c);

  /* tessark_http_post supplies a content type of its own when neither argument nor headers name
     one. The bare tessark_http_execute further down must not. */
  tessark_http_post(h, S(url("/echo")), NONE, NONE, NULL, 0, on_event, &c);
  char* echo = body_of(event_data(&c, 0), NULL);
  CHECK_HAS(echo, "\"method\":\"POST\"");
  CHECK(contains_ci(echo, "[\"content-type\",\"application/octet-stream\"]"));
  CHECK_HAS(echo, "\"body\":\"\"");
  free(echo);

  static const uint8_t raw[] = {0, 1, 2, 0xff};
  /* The slice carries its length, so the leading zero byte does not end the body. The echo shows
     the four bytes 00 01 02 FF as "AAEC/w==", a second layer of base64 inside the payload that
     body_of has already decoded. */
  tessark_slice body = {raw, sizeof raw};
  tessark_http_post(h, S(url("/echo")), body, S("application/x-test"), "{\"X-Test\":\"yes\"}", 0, on_event, &c);
  echo = body_of(event_data(&c, 1), NULL);
  CHECK(contains_ci(echo, "[\"content-type\",\"application/x-test\"]"));
  CHECK(contains_ci(echo, "[\"x-test\",\"yes\"]"));
  CHECK_HAS(echo, "\"body\":\"AAEC/w==\"");
  free(echo);

  /* No body and no content type: neither is sent; no headers text adds none. */
  tessark_http_execute(h, S("POST"), S(url("/echo")), NONE, NONE, "", 0, on_event, &c);
  echo = body_of(event_data(&c, 2), NULL);
  CHECK_HAS(echo, "\"method\":\"POST\"");
  CHECK(!contains_ci(echo, "content-type"));
  CHECK(!contains_ci(echo, "x-test"));
  free(echo);

  /* A per-request time-out ends a request the server holds for longer, and is the one reported. */
  tessark_http_get(h, S(url("/delay/10000")), NULL, 200, on_event, &c);
  CHECK_HAS(event_data(&c, 3), "{\"error\":\"request timeout after 200ms\"");
  collector_free(&c);
}

/* How often a header of that name (any letter case) arrived, in an /echo body. */
static int arrivals(const char* echo, const char* name) {
  char needle[128];
  /* The echo lists headers as pairs such as ["X-Who","default"]. The bracket before and the comma
     after the name keep values and longer names that merely contain it from being counted. */
  snprintf(needle, sizeof needle, "[\"%s\",", name);
  int n = 0;
  size_t len = strlen(needle);
  for (const char* t = echo; t && *t; ++t)
    if (strncasecmp(t, needle, len) == 0) ++n;
  return n;
}

/* What the server receives: the request's own header in place of a default of that name in any
 * letter case, and one Content-Type: the content type argument, else the request's header, else
 * the default; tessark_http_post's own type only when none of them names one. */
static void test_request_headers_replace_defaults(void) {
  char config[512];
  snprintf(config, sizeof config,
           "{\"base_url\":\"http://127.0.0.1:%d\",\"default_headers\":{\"X-Who\":\"default\",\"User-Agent\":\"default/1\","
           "\"Authorization\":\"Bearer default\",\"content-type\":\"text/default\",\"X-Kept\":\"1\"}}",
           port);
  /* This client has default headers, among them a content type. The plain one has none, so it
     shows what tessark_http_post falls back on. */
  uint64_t typed = create_ok(config);
  uint64_t plain = control_client;
  enum { VIA_GET, VIA_POST, VIA_EXECUTE, VIA_WITH_ID };
  const char* mine = "{\"x-who\":\"request\",\"USER-AGENT\":\"mine/2\",\"authorization\":\"Bearer mine\"}";
  const char* header_typed = "{\"Content-Type\":\"text/header\"}";
  /* Each row starts one request and lists header values the server must see. For a POST on the
     typed client with a Content-Type header, the argument "text/argument" wins if given, otherwise
     "text/header"; without that header it is "text/default". Only the plain client gets down to
     application/octet-stream. */
  struct {
    uint64_t client;
    int via;
    const char* headers_json;
    const char* content_type;
    const char* expected[4][2]; /* name, the one value it arrives with; NULL value: absent */
  } cases[] = {
      {typed, VIA_GET, NULL, NULL, {{"x-who", "default"}, {"user-agent", "default/1"}, {"content-type", "text/default"}}},
      {typed, VIA_GET, mine, NULL,
       {{"x-who", "request"}, {"user-agent", "mine/2"}, {"authorization", "Bearer mine"}, {"x-kept", "1"}}},
      {typed, VIA_POST, mine, NULL, {{"x-who", "request"}, {"content-type", "text/default"}}},
      {typed, VIA_POST, header_typed, NULL, {{"content-type", "text/header"}, {"x-who", "default"}}},
      {typed, VIA_POST, header_typed, "text/argument", {{"content-type", "text/argument"}}},
      {typed, VIA_EXECUTE, header_typed, "text/argument", {{"content-type", "text/argument"}}},
      {typed, VIA_EXECUTE, header_typed, NULL, {{"content-type", "text/header"}}},
      {typed, VIA_WITH_ID, "{\"CONTENT-TYPE\":\"text/header\"}", NULL, {{"content-type", "text/header"}}},
      {typed, VIA_WITH_ID, NULL, "text/argument", {{"content-type", "text/argument"}}},
      {plain, VIA_POST, header_typed, NULL, {{"content-type", "text/header"}}},
      {plain, VIA_POST, NULL, NULL, {{"content-type", "application/octet-stream"}}},
      {plain, VIA_EXECUTE, "{\"content-type\":\"text/header\"}", "text/argument", {{"content-type", "text/argument"}}},
  };
  const size_t count = sizeof cases / sizeof cases[0];
  for (size_t i = 0; i < count; ++i) {
    collector c;
    collector_init(&c);
    tessark_slice type = cases[i].content_type ? S(cases[i].content_type) : NONE;
    const char* target = url("/echo");
    switch (cases[i].via) {
      case VIA_GET: tessark_http_get(cases[i].client, S(target), cases[i].headers_json, 0, on_event, &c); break;
      case VIA_POST:
        tessark_http_post(cases[i].client, S(target), S("b"), type, cases[i].headers_json, 0, on_event, &c);
        break;
      case VIA_EXECUTE:
        tessark_http_execute(cases[i].client, S("PUT"), S(target), S("b"), type, cases[i].headers_json, 0, on_event,
                             &c);
        break;
      case VIA_WITH_ID:
        CHECK(tessark_http_execute_with_id(cases[i].client, S("PATCH"), S(target), S("b"), type, cases[i].headers_json,
                                           0, on_event, &c) != 0);
        break;
    }
    char* echo = body_of(event_data(&c, 0), NULL);
    /* Rows with fewer than four pairs are filled up with NULL by the initializer, and the first
       NULL name ends the list. */
    for (size_t k = 0; k < 4 && cases[i].expected[k][0]; ++k) {
      const char* name = cases[i].expected[k][0];
      char pair[160];
      snprintf(pair, sizeof pair, "[\"%s\",\"%s\"]", name, cases[i].expected[k][1]);
      if (arrivals(echo, name) != 1 || !contains_ci(echo, pair))
        fprintf(stderr, "case %zu: %s arrived %d times, want once as %s: %s\n", i, name, arrivals(echo, name), pair,
                echo ? echo : "(none)");
      /* Both conditions are needed: the value alone would not show a default sent beside the
         request's header, and the count alone would not show which of the two arrived. */
      CHECK(arrivals(echo, name) == 1 && contains_ci(echo, pair));
    }
    free(echo);
    collector_free(&c);
  }
  tessark_http_client_destroy(typed);
}

static void test_multipart(void) {
  char config[256];
  snprintf(config, sizeof config, "{\"base_url\":\"http://127.0.0.1:%d/echo\"}", port);
  uint64_t h = create_ok(config);
  static const uint8_t png[] = {0x89, 'P', 'N', 'G'};
  /* The fields are name, value, content type, data and data length. A part with data and a length
     above 0 is a file: value is its file name, and name and type fall back to "file" and
     application/octet-stream. Otherwise it is a text field and its type is ignored. Parts with a
     NULL or empty name are left out. */
  const tessark_multipart_part parts[] = {
      {"field", "value", "ignored/type", NULL, 0},
      {NULL, "skipped", NULL, (const uint8_t*)"x", 1},
      {"", "skipped", NULL, NULL, 0},
      {"defaults", NULL, NULL, (const uint8_t*)"abc", 3},
      {"empty-data", "as text", NULL, (const uint8_t*)"zz", 0},
      {"image", "a.png", "image/png", png, sizeof png},
  };
  collector c;
  collector_init(&c);
  /* No URL: the base URL alone, not base URL + "/". */
  tessark_http_multipart(h, "put", NONE, parts, sizeof parts / sizeof *parts, "{\"X-Form\":\"1\"}", 0, on_event, &c);
  char* echo = body_of(event_data(&c, 0), NULL);
  /* The lower-case "put" was sent as POST: unlike tessark_http_execute, this export takes PUT and
     PATCH only in exactly that spelling and turns the rest into POST, as the DELETE row below
     shows again. */
  CHECK_HAS(echo, "\"method\":\"POST\"");
  CHECK_HAS(echo, "\"url\":\"/echo\"");
  CHECK(contains_ci(echo, "[\"x-form\",\"1\"]"));
  CHECK(contains_ci(echo, "multipart/form-data; boundary="));
  const char* b64 = echo ? strstr(echo, "\"body\":\"") : NULL;
  char* form = NULL;
  if (b64) {
    char wrapped[8192];
    /* The form is base64 in the "body" member of the echo. Skipping the 8 characters of "body":"
       and putting the member name body_of looks for in front lets the same decoder read it; it
       stops at the closing quote, so the rest of the echo does no harm. */
    snprintf(wrapped, sizeof wrapped, "{\"body_base64\":\"%s", b64 + 8);
    form = body_of(wrapped, NULL);
  }
  CHECK_HAS(form, "name=\"field\"\r\n\r\nvalue\r\n");
  CHECK_HAS(form, "name=\"defaults\"; filename=\"file\"\r\nContent-Type: application/octet-stream\r\n\r\nabc\r\n");
  CHECK_HAS(form, "name=\"empty-data\"\r\n\r\nas text\r\n");
  CHECK_HAS(form, "name=\"image\"; filename=\"a.png\"\r\nContent-Type: image/png\r\n\r\n");
  CHECK(form && strstr(form, "skipped") == NULL && strstr(form, "ignored/type") == NULL);
  free(form);
  free(echo);

  const struct {
    const char* method;
    const char* wire;
  } methods[] = {{"PUT", "\"method\":\"PUT\""}, {"PATCH", "\"method\":\"PATCH\""}, {"DELETE", "\"method\":\"POST\""}};
  /* No parts at all still gives a multipart request. The path "/x" is appended to the base URL's
     own path, giving /echo/x. Each event is awaited before the next request starts, so index 1 + i
     belongs to method i. */
  for (int i = 0; i < 3; ++i) {
    tessark_http_multipart(h, methods[i].method, S("/x"), NULL, 0, NULL, 0, on_event, &c);
    echo = body_of(event_data(&c, 1 + i), NULL);
    CHECK_HAS(echo, methods[i].wire);
    CHECK_HAS(echo, "\"url\":\"/echo/x\"");
    CHECK(contains_ci(echo, "multipart/form-data; boundary="));
    free(echo);
  }
  tessark_http_client_destroy(h);
  collector_free(&c);
}

static void test_metrics_breaker_and_network_change(void) {
  /* One failure opens the breaker, and the reset time of 600000 ms is ten minutes, so it cannot
     recover by itself while the test runs. Closing it is then the doing of
     tessark_http_network_changed alone. */
  uint64_t h = create_ok("{\"circuit_breaker\":{\"failure_threshold\":1,\"reset_timeout_ms\":600000}}");
  char* m = tessark_http_metrics(h);
  CHECK_STR(m,
            "{\"http_requests\":0,\"http_success_rate\":0.0,\"http_avg_latency_us\":0,\"http_retries\":0,"
            "\"ws_connect_success_rate\":0.0,\"ws_disconnects\":0,\"ws_messages_sent\":0,"
            "\"ws_messages_received\":0,\"cb_open_count\":0,\"queue_timeouts\":0}");
  tessark_free_event_data(m, NULL);
  char* state = tessark_http_circuit_breaker_state(h);
  CHECK_STR(state, "\"Closed\"");
  /* The state is a JSON string with its quotes: six letters and two quotes make 8. */
  CHECK(state && strlen(state) == 8);
  tessark_free_event_data(NULL, state);

  collector c;
  collector_init(&c);
  tessark_http_get(h, S(url("/status/200")), NULL, 0, on_event, &c);
  /* Called only for its wait: the metrics below must not be read before the request has ended. */
  event_data(&c, 0);
  m = tessark_http_metrics(h);
  CHECK_HAS(m, "{\"http_requests\":1,\"http_success_rate\":1.0,\"http_avg_latency_us\":");
  CHECK(json_int(m, "http_avg_latency_us") > 0);
  tessark_free_event_data(m, NULL);

  tessark_http_get(h, S(url("/status/500")), NULL, 0, on_event, &c);
  CHECK_HAS(event_data(&c, 1), "\"status\":500}");
  m = tessark_http_metrics(h);
  /* The 500 arrives like a response but counts as a failure, so one success in two requests gives
     0.5, and with a threshold of 1 the breaker is now open. */
  CHECK_HAS(m, "{\"http_requests\":2,\"http_success_rate\":0.5,");
  tessark_free_event_data(m, NULL);
  state = tessark_http_circuit_breaker_state(h);
  CHECK_STR(state, "\"Open\"");
  tessark_free_event_data(NULL, state);

  tessark_http_get(h, S(url("/status/200")), NULL, 0, on_event, &c);
  CHECK_STR(event_data(&c, 2), "{\"error\":\"circuit breaker is OPEN, request rejected\"}");

  CHECK(tessark_http_network_changed(h) == 0);
  state = tessark_http_circuit_breaker_state(h);
  CHECK_STR(state, "\"Closed\"");
  tessark_free_event_data(NULL, state);
  tessark_http_get(h, S(url("/status/200")), NULL, 0, on_event, &c);
  CHECK_HAS(event_data(&c, 3), "\"status\":200}");

  /* A live client configured without a breaker gives the same text as a dead handle. */
  state = tessark_http_circuit_breaker_state(control_client);
  CHECK_STR(state, "{\"state\":\"disabled\"}");
  tessark_free_event_data(NULL, state);
  tessark_http_client_destroy(h);
  collector_free(&c);
}

static void test_adaptive_timeout_never_aborts(void) {
  uint64_t h = create_ok("{}");
  /* Extreme or contradictory settings, which must neither crash the process nor leave a request
     without an event. The last row switches the feature off again. */
  const struct {
    int32_t enabled;
    uint32_t min_ms, max_ms, permille, window;
  } settings[] = {
      {1, 100, 5000, 1500, 0},         /* no room for samples */
      {1, 5000, 100, 1500, 16},        /* min above max */
      {1, 100, 5000, 1500, 0xFFFFFFFFu}, /* a window too large to reserve */
      {1, 0, 0, 0, 1},
      {0, 0, 0, 0, 0},
  };
  collector c;
  collector_init(&c);
  for (int i = 0; i < 5; ++i) {
    tessark_http_adaptive_timeout_config(h, settings[i].enabled, settings[i].min_ms, settings[i].max_ms,
                                         settings[i].permille, settings[i].window);
    for (int k = 0; k < 3; ++k) tessark_http_get(h, S(url("/status/200")), NULL, 0, on_event, &c);
    /* Each round waits for its own three events, so the indexes of round i run from i * 3 to i * 3
       + 2. What the events say does not matter here, only that they come. */
    for (int k = 0; k < 3; ++k) CHECK(event_data(&c, i * 3 + k) != NULL);
  }
  /* Switched off, requests are back to the client's own time-out. */
  CHECK_HAS(c.events[14].data, "\"status\":200}");
  tessark_http_client_destroy(h);
  collector_free(&c);
}

static void test_destroy_with_requests_in_flight(void) {
  uint64_t h = create_ok("{\"max_concurrency\":0}");
  collector c;
  collector_init(&c);
  /* Requests cancelled by earlier tests may still be leaving the server, and they would distort
     the count of 8 expected below. */
  CHECK(wait_inflight(0));
  for (int i = 0; i < 4; ++i) {
    tessark_http_execute_with_id(h, S("GET"), S(url("/stall-before-head")), NONE, NONE, NULL, 0, on_event, &c);
    tessark_http_get(h, S(url("/stall-before-head")), NULL, 0, on_event, &c);
  }
  /* Destroying before all eight are at the server would test requests that were never sent. The
     client's max_concurrency of 0 lets them all be under way together. */
  CHECK(wait_inflight(8));
  tessark_http_client_destroy(h);
  /* Every request is cancelled (the server sees them go) and none reports. */
  CHECK(wait_inflight(0));
  sleep_ms(200);
  CHECK(collector_count(&c) == 0);
  for (int i = 0; i < collector_count(&c); ++i) fprintf(stderr, "late event %s\n", c.events[i].data);
  CHECK(tessark_http_cancel_request(h, 1) == -1);
  CHECK(tessark_http_network_changed(h) == 1);
  char* m = tessark_http_metrics(h);
  CHECK_STR(m, "{}");
  tessark_free_event_data(m, NULL);
  tessark_http_get(h, S(url("/status/200")), NULL, 0, on_event, &c);
  sleep_ms(100);
  CHECK(collector_count(&c) == 0);
  collector_free(&c);
}

/* Shared by a test and the callbacks below. They add their own event as their last step, and the
   collector's mutex then makes what they did before, such as setting created, visible to the test
   that waits for the event. */
typedef struct {
  collector events;
  uint64_t client;
  uint64_t created;
} reentrant;

static void destroy_own_client(char* type, char* data, size_t len, void* user_data) {
  reentrant* r = user_data;
  /* Destroys the client from within one of its own callbacks, on the library's thread. The call
     must return and not wait for the callback it was made from. */
  tessark_http_client_destroy(r->client);
  /* Started after the destroy: finds nothing and reports nothing. */
  tessark_http_get(r->client, S(url("/status/200")), NULL, 0, on_event, &r->events);
  /* Added last, so a test that sees this event knows that the destroy and the request after it
     have both returned. */
  collector_add(&r->events, type, data, len);
}

static void create_from_callback(char* type, char* data, size_t len, void* user_data) {
  reentrant* r = user_data;
  /* Inside a worker of the library the client gets the admission queue. */
  r->created = tessark_http_client_create("{\"max_concurrency\":2}");
  tessark_http_get(r->created, S(url("/status/200")), NULL, 0, on_event, &r->events);
  tessark_http_get(r->created, S(url("/status/201")), NULL, 0, on_event, &r->events);
  collector_add(&r->events, type, data, len);
}

static void test_callbacks_that_reenter(void) {
  reentrant r;
  collector_init(&r.events);
  r.client = create_ok("{}");
  tessark_http_get(r.client, S(url("/status/200")), NULL, 0, destroy_own_client, &r);
  CHECK_HAS(event_data(&r.events, 0), "\"status\":200}");
  sleep_ms(200);
  CHECK(collector_count(&r.events) == 1);
  char* m = tessark_http_metrics(r.client);
  CHECK_STR(m, "{}");
  tessark_free_event_data(m, NULL);
  collector_free(&r.events);

  collector_init(&r.events);
  r.client = create_ok("{}");
  tessark_http_get(r.client, S(url("/status/200")), NULL, 0, create_from_callback, &r);
  CHECK(collector_wait(&r.events, 3) == 3);
  /* The callback creates its client directly, not through create_ok, because the counter belongs
     to the main thread. The number is checked and the counter advanced here, after the wait. */
  CHECK(r.created == next_handle);
  ++next_handle;
  /* The request that ran the callback, then the two started inside it. */
  int ok200 = 0, ok201 = 0;
  /* The order of arrival is open, so results are tallied by status: 200 comes from the outer
     request and one inner one, 201 from the other. */
  for (int i = 0; i < collector_count(&r.events); ++i) {
    if (strstr(r.events.events[i].data, "\"status\":200}")) ++ok200;
    if (strstr(r.events.events[i].data, "\"status\":201}")) ++ok201;
  }
  CHECK(ok200 == 2 && ok201 == 1);
  tessark_http_client_destroy(r.created);
  tessark_http_client_destroy(r.client);
  collector_free(&r.events);
}

/* A listener that never answers: whether anything connected to it tells whether a request was sent. */
static int quiet_listener(int* listen_port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  /* The port in the zeroed address is 0, so the system picks a free one and getsockname reads it
     back. Connections complete in the listen queue without an accept, so early ones are still
     there to be counted later. The caller closes the descriptor. */
  if (fd < 0 || bind(fd, (struct sockaddr*)&a, sizeof a) != 0 || listen(fd, 16) != 0 ||
      getsockname(fd, (struct sockaddr*)&a, &len) != 0)
    return -1;
  *listen_port = ntohs(a.sin_port);
  return fd;
}

/* Connections the listener got within `wait_ms`; each is closed at once. */
static int connections_within(int fd, long wait_ms) {
  int n = 0;
  /* Looks every 10 ms for the whole period and does not stop at the first connection: 300 ms gives
     31 rounds. */
  for (long waited = 0; waited <= wait_ms; waited += 10) {
    struct timeval tv = {0, 0};
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    /* The zero time-out makes select return at once, so accept is called only when a connection is
       waiting. Since select overwrites the set, it is filled again before the next call. */
    while (select(fd + 1, &set, NULL, NULL, &tv) > 0) {
      int c = accept(fd, NULL, NULL);
      if (c >= 0) close(c);
      ++n;
      FD_ZERO(&set);
      FD_SET(fd, &set);
    }
    sleep_ms(10);
  }
  return n;
}

/* Takes the length from the caller so that a slice can hold a NUL byte: "/items\0/evil" is 6 + 1 +
   5 = 12 bytes. */
static tessark_slice B(const char* bytes, size_t len) {
  tessark_slice s = {(const uint8_t*)bytes, len};
  return s;
}

enum request_export { EXECUTE, WITH_ID, GET, POST, MULTIPART, STREAM, SSE_STREAM };

static void test_unreadable_arguments_are_refused_before_sending(void) {
  int listen_port = 0;
  int listener = quiet_listener(&listen_port);
  CHECK(listener >= 0);
  char config[128], target[128], bad_target[128];
  snprintf(config, sizeof config, "{\"base_url\":\"http://127.0.0.1:%d\"}", listen_port);
  snprintf(target, sizeof target, "http://127.0.0.1:%d/items/1", listen_port);
  snprintf(bad_target, sizeof bad_target, "http://127.0.0.1:%d/items/\xff\xfe", listen_port);
  uint64_t h = create_ok(config);

  const char* bad_utf8_url = "/items/\xff\xfe";
  const tessark_slice nul_url = B("/items\0/evil", 12);
  const char* auth_and_number = "{\"Authorization\":\"Bearer secret\",\"X-N\":1}";
  const char* url_utf8 = "Invalid url argument: not valid UTF-8";
  const char* url_nul = "Invalid url argument: contains a NUL byte";
  const char* method_utf8 = "Invalid method argument: not valid UTF-8";
  const char* headers_shape = "Invalid headers_json argument: not a JSON object whose values are all strings";
  const char* type_utf8 = "Invalid content_type argument: not valid UTF-8";
  /* Each row has one unreadable argument and the exact text that must name it. The stream rows use
     another event type, and the SSE rows carry a full URL because that call is not given the
     client with the base URL. */
  const struct {
    enum request_export via;
    tessark_slice method; /* for tessark_http_multipart its NUL-terminated text */
    tessark_slice url;
    tessark_slice content_type;
    const char* headers_json;
    const char* expected; /* the whole text of the report */
  } cases[] = {
      {EXECUTE, S("DELETE"), S(bad_utf8_url), NONE, NULL, url_utf8},
      {EXECUTE, S("GET"), nul_url, NONE, NULL, url_nul},
      {EXECUTE, S("G\xffT"), S("/items/1"), NONE, NULL, method_utf8},
      {EXECUTE, B("GE\0T", 4), S("/items/1"), NONE, NULL, "Invalid method argument: contains a NUL byte"},
      {EXECUTE, S("GET"), S("/items/1"), NONE, auth_and_number, headers_shape},
      {EXECUTE, S("GET"), S("/items/1"), NONE, "{\"Authorization\":\"Bearer x\"", headers_shape},
      {EXECUTE, S("GET"), S("/items/1"), NONE, "{\"Authorization\":\"Bearer \xff\"}",
       "Invalid headers_json argument: not valid UTF-8"},
      {EXECUTE, S("POST"), S("/items/1"), S("text/\xff"), NULL, type_utf8},
      {EXECUTE, S("POST"), S("/items/1"), B("text/plain\0x", 12), NULL, "Invalid content_type argument: contains a NUL byte"},
      {WITH_ID, S("DELETE"), S(bad_utf8_url), NONE, NULL, url_utf8},
      {WITH_ID, S("GET"), S("/items/1"), NONE, "[]", headers_shape},
      {GET, NONE, nul_url, NONE, NULL, url_nul},
      {GET, NONE, S("/items/1"), NONE, auth_and_number, headers_shape},
      {POST, NONE, S(bad_utf8_url), NONE, NULL, url_utf8},
      {POST, NONE, S("/items/1"), S("text/\xff"), NULL, type_utf8},
      {POST, NONE, S("/items/1"), NONE, "null", headers_shape},
      {MULTIPART, S("P\xffT"), S("/items/1"), NONE, NULL, method_utf8},
      {MULTIPART, S("PUT"), S(bad_utf8_url), NONE, NULL, url_utf8},
      {MULTIPART, S("PUT"), S("/items/1"), NONE, auth_and_number, headers_shape},
      {STREAM, S("GET"), S(bad_utf8_url), NONE, NULL, url_utf8},
      {STREAM, S("G\xffT"), S("/items/1"), NONE, NULL, method_utf8},
      {STREAM, S("GET"), S("/items/1"), S("text/\xff"), NULL, type_utf8},
      {STREAM, S("GET"), S("/items/1"), NONE, auth_and_number, headers_shape},
      {SSE_STREAM, S("GET"), S(bad_target), NONE, NULL, url_utf8},
      {SSE_STREAM, S("G\xffT"), S(target), NONE, NULL, method_utf8},
      {SSE_STREAM, S("GET"), S(target), NONE, auth_and_number, headers_shape},
  };
  /* The static array below needs a constant size; an enumerator is one in C, a const variable is
     not. */
  enum { CASES = sizeof cases / sizeof *cases };
  /* Kept to the end: a request started by mistake still has a live collector to report to. */
  static collector collectors[CASES];
  for (size_t i = 0; i < CASES; ++i) {
    collector* const c = &collectors[i];
    collector_init(c);
    tessark_slice method = cases[i].method;
    /* Starts at 1 so that the later check for 0 can pass only if the export returned it. */
    uint64_t id = 1;
    const char* event_name = "http_result";
    char expected[256];
    snprintf(expected, sizeof expected, "{\"error\":\"%s\"}", cases[i].expected);
    switch (cases[i].via) {
      case EXECUTE:
        tessark_http_execute(h, method, cases[i].url, NONE, cases[i].content_type, cases[i].headers_json, 0, on_event,
                             c);
        break;
      case WITH_ID:
        id = tessark_http_execute_with_id(h, method, cases[i].url, NONE, cases[i].content_type,
                                          cases[i].headers_json, 0, on_event, c);
        break;
      case GET: tessark_http_get(h, cases[i].url, cases[i].headers_json, 0, on_event, c); break;
      case POST:
        tessark_http_post(h, cases[i].url, S("body"), cases[i].content_type, cases[i].headers_json, 0, on_event, c);
        break;
      case MULTIPART:
        /* This export takes the method as a NUL-terminated string; the rows are string literals,
           so the slice's pointer can be passed on. */
        tessark_http_multipart(h, (const char*)method.ptr, cases[i].url, NULL, 0, cases[i].headers_json, 0, on_event, c);
        break;
      case STREAM:
        event_name = "stream_error";
        id = tessark_http_execute_stream(h, method, cases[i].url, NONE, cases[i].content_type, cases[i].headers_json,
                                         0, on_event, c);
        break;
      case SSE_STREAM:
        event_name = "sse_event";
        /* SSE errors have a shape of their own, with the text under "data" and a "type" of
           "error". */
        snprintf(expected, sizeof expected, "{\"data\":\"%s\",\"type\":\"error\"}", cases[i].expected);
        tessark_sse_stream(1, method, cases[i].url, NONE, cases[i].headers_json, on_event, c);
        break;
    }
    /* Reported before the export returned, on this thread, once. */
    if (collector_count(c) != 1) fprintf(stderr, "case %zu: %d events\n", i, collector_count(c));
    CHECK(collector_count(c) == 1);
    if (collector_count(c) >= 1) {
      CHECK_STR(c->events[0].type, event_name);
      CHECK_STR(c->events[0].data, expected);
      CHECK(pthread_equal(c->events[0].thread, pthread_self()));
    }
    if (cases[i].via == WITH_ID || cases[i].via == STREAM) CHECK(id == 0);
    sleep_ms(20);
    /* The short pause would reveal a second report from a worker, in case the request had been
       started after all. */
    CHECK(collector_count(c) == 1);
  }
  /* Nothing reached the listener, though a readable request does. */
  CHECK(connections_within(listener, 300) == 0);
  collector c;
  collector_init(&c);
  /* The counterpart to the refusals: the same client and path with readable headers must connect,
     or the zero above would prove nothing. The listener never answers, so the 300 ms time-out
     makes sure that the request ends. */
  tessark_http_get(h, S("/items/1"), "{\"Authorization\":\"Bearer secret\"}", 300, on_event, &c);
  CHECK(connections_within(listener, 5000) >= 1);
  CHECK(collector_wait(&c, 1) == 1);
  tessark_http_client_destroy(h);
  collector_free(&c);
  /* Released only after the client is gone and the late checks are over, so that a stray event
     would have met a live collector until then. */
  for (size_t i = 0; i < CASES; ++i) collector_free(&collectors[i]);
  close(listener);
}

int main(void) {
  /* Writing to a socket whose peer has closed it would otherwise end the process with SIGPIPE;
     ignored, it becomes an ordinary error of the write. */
  signal(SIGPIPE, SIG_IGN);
  if (!start_server()) {
    fprintf(stderr, "the fixture server did not start\n");
    return 1;
  }
  /* The order matters: this test needs untouched handle numbers and sets the handles that the
     following tests use. */
  test_create_and_numbering();
  test_fixed_results_for_dead_handles();
  test_handle_marked_before_it_was_handed_out();
  test_unsupported_method_on_callers_thread();
  test_method_parsing_reaches_the_wire();
  test_result_payloads();
  test_bodies_headers_and_timeouts();
  test_request_headers_replace_defaults();
  test_multipart();
  test_metrics_breaker_and_network_change();
  test_adaptive_timeout_never_aborts();
  test_destroy_with_requests_in_flight();
  test_callbacks_that_reenter();
  test_unreadable_arguments_are_refused_before_sending();
  /* Destroyed last, because server_inflight sends its queries through this client, and before the
     server that it talks to is stopped. */
  tessark_http_client_destroy(control_client);
  stop_server();
  if (failures) fprintf(stderr, "%d checks failed\n", failures);
  else printf("all checks passed\n");
  return failures ? 1 : 0;
}
