/* Streamed requests and Server-Sent Events through the C interface, as a C program sees them: only
 * the public header and the shared library, against the fixture server on 127.0.0.1. SSE handle
 * numbering needs a fresh process, so the tests run in a fixed order from main. */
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

extern char** environ;

/* ---- checks ------------------------------------------------------------------------------ */

#define CHECK_PREFIX(text, prefix)                                                                        \
  do {                                                                                                    \
    const char* t_ = (text);                                                                              \
    const char* p_ = (prefix);                                                                            \
    if (t_ == NULL || strncmp(t_, p_, strlen(p_)) != 0) {                                                 \
      fprintf(stderr, "%s:%d: expected prefix %s\n    got %s\n", __FILE__, __LINE__, p_, t_ ? t_ : "(null)"); \
      ++failures;                                                                                         \
    }                                                                                                     \
  } while (0)

static bool contains_ci(const char* text, const char* needle) {
  size_t n = strlen(needle);
  for (; text && *text; ++text) {
    size_t i = 0;
    while (i < n && text[i] && (text[i] | 32) == (needle[i] | 32)) ++i;
    if (i == n) return true;
  }
  return false;
}

/* Header names on the wire are compared without regard to case. */
#define CHECK_HAS_CI(text, needle)                                                                       \
  do {                                                                                                   \
    const char* t_ = (text);                                                                             \
    if (!contains_ci(t_, (needle))) {                                                                    \
      fprintf(stderr, "%s:%d: %s not found in %s\n", __FILE__, __LINE__, (needle), t_ ? t_ : "(null)");  \
      ++failures;                                                                                        \
    }                                                                                                    \
  } while (0)

#define CHECK_HAS(text, needle)                                                                         \
  do {                                                                                                  \
    const char* t_ = (text);                                                                            \
    if (t_ == NULL || strstr(t_, (needle)) == NULL) {                                                   \
      fprintf(stderr, "%s:%d: %s not found in %s\n", __FILE__, __LINE__, (needle), t_ ? t_ : "(null)"); \
      ++failures;                                                                                       \
    }                                                                                                   \
  } while (0)

/* ---- event collector --------------------------------------------------------------------- */

#define MAX_EVENTS 256

typedef struct {
  char* type;
  char* data;
  pthread_t thread;
} event;

typedef struct {
  pthread_mutex_t mu;
  pthread_cond_t cv;
  event events[MAX_EVENTS];
  int count;
  int overflow;
  int bad_len;
  int after_last; /* events that arrived after a stream's last one */
} collector;

static void collector_init(collector* c) {
  memset(c, 0, sizeof *c);
  pthread_mutex_init(&c->mu, NULL);
  pthread_cond_init(&c->cv, NULL);
}

static void collector_free(collector* c) {
  for (int i = 0; i < c->count; ++i) tessark_free_event_data(c->events[i].type, c->events[i].data);
  pthread_cond_destroy(&c->cv);
  pthread_mutex_destroy(&c->mu);
}

static bool is_last_event(const event* e) {
  return strcmp(e->type, "stream_done") == 0 || strcmp(e->type, "stream_error") == 0 ||
         (strcmp(e->type, "sse_event") == 0 && strstr(e->data, "\"type\":\"close\"") != NULL);
}

static void on_event(char* type, char* data, size_t len, void* user_data) {
  collector* c = user_data;
  pthread_mutex_lock(&c->mu);
  if (strlen(data) != len) ++c->bad_len;
  if (c->count > 0 && is_last_event(&c->events[c->count - 1])) ++c->after_last;
  if (c->count < MAX_EVENTS) {
    c->events[c->count].type = type;
    c->events[c->count].data = data;
    c->events[c->count].thread = pthread_self();
    ++c->count;
  } else {
    ++c->overflow;
    tessark_free_event_data(type, data);
  }
  pthread_cond_broadcast(&c->cv);
  pthread_mutex_unlock(&c->mu);
}

/* Waits up to 30 s (a hang guard, not a timing check) until n events are in. */
static int collector_wait(collector* c, int n) {
  struct timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += 30;
  pthread_mutex_lock(&c->mu);
  while (c->count < n) {
    if (pthread_cond_timedwait(&c->cv, &c->mu, &deadline) == ETIMEDOUT) break;
  }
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

/* Waits until the stream's last event is in; its index, or -1. */
static int wait_last(collector* c) {
  for (int n = 1; collector_wait(c, n) >= n; ++n) {
    if (is_last_event(&c->events[n - 1])) return n - 1;
  }
  return -1;
}

static void dump(collector* c) {
  for (int i = 0; i < collector_count(c); ++i) fprintf(stderr, "  [%d] %s %s\n", i, c->events[i].type, c->events[i].data);
}

/* The common shape of every collector once its stream has ended. */
static void check_well_formed(collector* c) {
  CHECK(c->bad_len == 0);
  CHECK(c->overflow == 0);
  CHECK(c->after_last == 0);
}

/* ---- small text helpers ------------------------------------------------------------------ */

static int port = 0, control_port = 0;

static const char* url(const char* fmt, ...) {
  static _Thread_local char buf[8][1024];
  static _Thread_local int next = 0;
  char* out = buf[next++ % 8];
  int n = snprintf(out, 1024, "http://127.0.0.1:%d", port);
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(out + n, (size_t)(1024 - n), fmt, ap);
  va_end(ap);
  return out;
}

/* The integer after "key": in a flat JSON text; -1 when absent. */
/* The string member "key" of a flat JSON text with its escapes resolved (only \" and \\ occur
 * here); caller frees; NULL when absent. */
static char* json_str(const char* json, const char* key) {
  char pattern[128];
  snprintf(pattern, sizeof pattern, "\"%s\":\"", key);
  const char* at = json ? strstr(json, pattern) : NULL;
  if (at == NULL) return NULL;
  at += strlen(pattern);
  char* out = malloc(strlen(at) + 1);
  size_t n = 0;
  for (; *at && *at != '"'; ++at) {
    if (*at == '\\' && at[1]) ++at;
    out[n++] = *at;
  }
  out[n] = '\0';
  return out;
}

static int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

/* Appends the decoding of one standalone base64 text to out; false when it is not well formed
 * (length not a multiple of 4, padding anywhere but at its end). */
static bool b64_append(const char* text, unsigned char* out, size_t* len, size_t cap) {
  size_t n = strlen(text);
  if (n % 4 != 0) return false;
  unsigned acc = 0;
  int bits = 0;
  for (size_t i = 0; i < n; ++i) {
    if (text[i] == '=') {
      if (i + 2 < n || (i + 1 < n && text[i + 1] != '=')) return false;
      break;
    }
    int v = b64_value(text[i]);
    if (v < 0) return false;
    acc = (acc << 6) | (unsigned)v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      if (*len >= cap) return false;
      out[(*len)++] = (unsigned char)((acc >> bits) & 0xFF);
    }
  }
  return true;
}

/* ---- the fixture server ------------------------------------------------------------------ */

static bool start_server(void) { return fixture_start(&port, &control_port); }
static void stop_server(void) { fixture_stop(); }

/* ---- streamed requests ------------------------------------------------------------------- */

static uint64_t client = 0;

static uint64_t start_stream(collector* c, const char* method, const char* target, const char* body,
                             const char* content_type, const char* headers_json) {
  return tessark_http_execute_stream(client, S(method), S(target), S(body), S(content_type), headers_json, 0,
                                     on_event, c);
}

/* Checks a whole stream: headers with the status, chunks whose decodings concatenate to the body,
 * then stream_done, every event carrying the id. */
static void check_stream(collector* c, uint64_t id, long status, const unsigned char* body, size_t body_len) {
  int last = wait_last(c);
  CHECK(last >= 1);
  if (last < 1) return dump(c);
  check_well_formed(c);
  CHECK_STR(c->events[0].type, "stream_headers");
  CHECK(json_int(c->events[0].data, "status") == status);
  CHECK_PREFIX(c->events[0].data, "{\"headers\":{");
  CHECK_STR(c->events[last].type, "stream_done");
  static unsigned char got[1 << 16];
  size_t got_len = 0;
  for (int i = 0; i <= last; ++i) {
    CHECK(json_int(c->events[i].data, "request_id") == (long)id);
    if (i == 0 || i == last) continue;
    CHECK_STR(c->events[i].type, "stream_chunk");
    char* b64 = json_str(c->events[i].data, "data_base64");
    CHECK(b64 != NULL && b64_append(b64, got, &got_len, sizeof got)); /* each chunk padded on its own */
    free(b64);
  }
  CHECK(got_len == body_len && memcmp(got, body, body_len) == 0);
}

static void test_stream_responses(void) {
  client = tessark_http_client_create("{}");
  CHECK(client != 0);

  /* Identified requests and streams draw from one id counter. */
  collector first;
  collector_init(&first);
  uint64_t id1 = tessark_http_execute_with_id(client, S("GET"), S(url("/status/200")), NONE, NONE, NULL, 0, on_event,
                                              &first);
  CHECK(id1 == 1);
  CHECK(collector_wait(&first, 1) == 1);
  collector_free(&first);

  static unsigned char bytes[4000];
  for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] = (unsigned char)(i % 251);
  const struct {
    const char* target;
    long status;
    const unsigned char* body;
    size_t body_len;
  } cases[] = {
      {"/bytes/4000?chunk=7", 200, bytes, 4000},
      {"/status/404?body=nope", 404, (const unsigned char*)"nope", 4},
      {"/status/500?body=x", 500, (const unsigned char*)"x", 1},
      {"/status/200", 200, (const unsigned char*)"", 0},
  };
  for (size_t i = 0; i < sizeof cases / sizeof *cases; ++i) {
    collector c;
    collector_init(&c);
    uint64_t id = start_stream(&c, "get", url("%s", cases[i].target), NULL, NULL, NULL);
    CHECK(id == 2 + i);
    check_stream(&c, id, cases[i].status, cases[i].body, cases[i].body_len);
    CHECK(c.count - 2 >= (cases[i].body_len > 0 ? 1 : 0));
    CHECK(!pthread_equal(c.events[0].thread, pthread_self()));
    collector_free(&c);
  }

  /* Method, body, content type and headers reach the wire; the echo comes back as the body. */
  collector c;
  collector_init(&c);
  uint64_t id = start_stream(&c, "Patch", url("/echo"), "abc", "text/plain", "{\"x-one\":\"1\"}");
  CHECK(wait_last(&c) >= 1);
  CHECK(c.count >= 3);
  static unsigned char echo[1 << 16];
  size_t echo_len = 0;
  for (int i = 1; i + 1 < c.count; ++i) {
    char* b64 = json_str(c.events[i].data, "data_base64");
    if (b64) b64_append(b64, echo, &echo_len, sizeof echo - 1);
    free(b64);
  }
  echo[echo_len] = '\0';
  CHECK_HAS((char*)echo, "\"method\":\"PATCH\"");
  CHECK_HAS((char*)echo, "[\"x-one\",\"1\"]");
  CHECK_HAS_CI((char*)echo, "[\"Content-Type\",\"text/plain\"]");
  CHECK_HAS((char*)echo, "\"body\":\"YWJj\"");
  CHECK(json_int(c.events[c.count - 1].data, "request_id") == (long)id);
  collector_free(&c);
}

static void test_stream_failures(void) {
  /* Unsupported methods are reported at once on the calling thread; nothing is started. */
  collector c;
  collector_init(&c);
  CHECK(start_stream(&c, "trace", url("/echo"), NULL, NULL, NULL) == 0);
  CHECK(collector_count(&c) == 1);
  CHECK_STR(c.events[0].type, "stream_error");
  CHECK_STR(c.events[0].data, "{\"error\":\"Unsupported method: TRACE\"}");
  CHECK(pthread_equal(c.events[0].thread, pthread_self()));
  collector_free(&c);

  /* Nothing started and nothing reported: client 0, unknown client, NULL callback. */
  collector_init(&c);
  CHECK(tessark_http_execute_stream(0, S("GET"), S(url("/echo")), NONE, NONE, NULL, 0, on_event, &c) == 0);
  CHECK(tessark_http_execute_stream(999999, S("GET"), S(url("/echo")), NONE, NONE, NULL, 0, on_event, &c) == 0);
  CHECK(tessark_http_execute_stream(client, S("GET"), S(url("/echo")), NONE, NONE, NULL, 0, NULL, NULL) == 0);
  sleep_ms(100);
  CHECK(collector_count(&c) == 0);
  collector_free(&c);

  /* A refused connection: exactly one stream_error with the classified failure. */
  collector_init(&c);
  char target[128];
  snprintf(target, sizeof target, "http://127.0.0.1:%d/", closed_port());
  uint64_t id = start_stream(&c, "GET", target, NULL, NULL, NULL);
  CHECK(id != 0);
  CHECK(wait_last(&c) == 0);
  CHECK_STR(c.events[0].type, "stream_error");
  char* error = json_str(c.events[0].data, "error");
  CHECK_PREFIX(error, "connection failed for ");
  free(error);
  CHECK(json_int(c.events[0].data, "request_id") == (long)id);
  sleep_ms(100);
  CHECK(collector_count(&c) == 1);
  collector_free(&c);

  /* A body cut off by a reset: the head, what came, then the read failure. */
  collector_init(&c);
  id = start_stream(&c, "GET", url("/reset-after-head?bytes=5"), NULL, NULL, NULL);
  int last = wait_last(&c);
  CHECK(last >= 1);
  if (last >= 1) {
    CHECK_STR(c.events[0].type, "stream_headers");
    CHECK_STR(c.events[last].type, "stream_error");
    error = json_str(c.events[last].data, "error");
    CHECK_PREFIX(error, "stream read error: ");
    free(error);
  }
  check_well_formed(&c);
  collector_free(&c);
}

static void test_stream_cancel_and_destroy(void) {
  /* Cancelled by id while the body drips: "request cancelled" and no stream_done. */
  collector c;
  collector_init(&c);
  uint64_t id = start_stream(&c, "GET", url("/drip?chunks=200&interval=20"), NULL, NULL, NULL);
  CHECK(collector_wait(&c, 2) >= 2);
  CHECK(tessark_http_cancel_request(client, id) == 0);
  int last = wait_last(&c);
  CHECK(last >= 1);
  if (last >= 1) {
    char expected[96];
    snprintf(expected, sizeof expected, "{\"error\":\"request cancelled\",\"request_id\":%llu}", (unsigned long long)id);
    CHECK_STR(c.events[last].data, expected);
  }
  CHECK(last < 200);
  sleep_ms(100);
  check_well_formed(&c);
  /* An ended stream is no longer running: cancelling it again, or one that ended by itself, is -1. */
  CHECK(tessark_http_cancel_request(client, id) == -1);
  collector_free(&c);
  const char* ends[] = {"/status/200", "/status/503?body=x"};
  for (size_t i = 0; i < sizeof ends / sizeof *ends; ++i) {
    collector_init(&c);
    id = start_stream(&c, "GET", url("%s", ends[i]), NULL, NULL, NULL);
    CHECK(wait_last(&c) >= 1);
    CHECK(tessark_http_cancel_request(client, id) == -1);
    collector_free(&c);
  }

  /* Cancel-all ends a stream that is still waiting for its head. */
  collector_init(&c);
  id = start_stream(&c, "GET", url("/stall-before-head"), NULL, NULL, NULL);
  sleep_ms(100);
  tessark_http_client_cancel_all(client);
  CHECK(wait_last(&c) == 0);
  CHECK_HAS(c.events[0].data, "\"error\":\"request cancelled\"");
  collector_free(&c);

  /* A destroyed client's stream stays silent: at most a delivery already under way follows. */
  collector_init(&c);
  id = start_stream(&c, "GET", url("/drip?chunks=200&interval=20"), NULL, NULL, NULL);
  CHECK(collector_wait(&c, 2) >= 2);
  tessark_http_client_destroy(client);
  int at_destroy = collector_count(&c);
  sleep_ms(300);
  CHECK(collector_count(&c) <= at_destroy + 1);
  for (int i = 0; i < collector_count(&c); ++i) CHECK(!is_last_event(&c.events[i]));
  CHECK(tessark_http_execute_stream(client, S("GET"), S(url("/echo")), NONE, NONE, NULL, 0, on_event, &c) == 0);
  collector_free(&c);
}

/* ---- SSE connections --------------------------------------------------------------------- */

static uint64_t next_sse = 1; /* the handle the next successful connect must return */

static const char* sse_json(const char* kind, const char* data) {
  static _Thread_local char buf[16][512];
  static _Thread_local int next = 0;
  char* out = buf[next++ % 16];
  snprintf(out, 512, "{\"data\":\"%s\",\"type\":\"%s\"}", data, kind);
  return out;
}

/* The whole event sequence of a collector against the expected one; all "sse_event". */
static void check_sse_sequence(collector* c, const char* const* expected, int n) {
  CHECK(collector_wait(c, n) >= n);
  sleep_ms(50);
  CHECK(collector_count(c) == n);
  const int before = failures;
  for (int i = 0; i < n && i < collector_count(c); ++i) {
    CHECK_STR(c->events[i].type, "sse_event");
    CHECK_STR(c->events[i].data, expected[i]);
  }
  if (failures != before || collector_count(c) != n) dump(c);
  check_well_formed(c);
}

static uint64_t connect_ok(collector* c, const char* config) {
  uint64_t h = tessark_sse_connect(config, on_event, c);
  if (h != next_sse) fprintf(stderr, "connect gave %llu, expected %llu\n", (unsigned long long)h,
                             (unsigned long long)next_sse);
  CHECK(h == next_sse);
  ++next_sse;
  /* "open" has been delivered, on another thread, before connect returned. */
  CHECK(collector_count(c) >= 1);
  if (collector_count(c) >= 1) {
    CHECK_STR(c->events[0].data, sse_json("open", ""));
    CHECK(!pthread_equal(c->events[0].thread, pthread_self()));
  }
  return h;
}

static const char* sse_config(const char* target, int max_retries) {
  static char buf[1024];
  snprintf(buf, sizeof buf,
           "{\"url\":\"%s\",\"reconnect\":{\"max_retries\":%d,\"initial_delay_ms\":10,\"max_delay_ms\":20}}",
           target, max_retries);
  return buf;
}

static void test_sse_connect_refusals(void) {
  collector c;
  collector_init(&c);
  const char* refused[] = {"{}", "{\"url\":1}", "", "\xff", "{\"url\":\"http://127.0.0.1:1/\"} x"};
  CHECK(tessark_sse_connect(NULL, on_event, &c) == 0);
  for (size_t i = 0; i < sizeof refused / sizeof *refused; ++i) CHECK(tessark_sse_connect(refused[i], on_event, &c) == 0);
  CHECK(tessark_sse_connect(sse_config(url("/sse"), 0), NULL, NULL) == 0);
  CHECK(collector_count(&c) == 0);
  collector_free(&c);

  const uint64_t dead[] = {0, 999999};
  for (int i = 0; i < 2; ++i) {
    CHECK(tessark_sse_ready_state(dead[i]) == -1);
    CHECK(tessark_sse_last_event_id(dead[i]) == NULL);
    tessark_sse_close(dead[i]);
    tessark_sse_destroy(dead[i]);
  }
}

static void test_sse_lines_and_state(void) {
  /* Whole lines with field names; comments, empty lines, id and numeric retry are consumed. */
  collector c;
  collector_init(&c);
  const char* text = "event:%20ping%0Adata:%20say%20%22hi%22%0Aid:%207%0A:%20note%0Aretry:%205%0Aretry:%20soon%0A%0A";
  uint64_t h = connect_ok(&c, sse_config(url("/sse?text=%s", text), 0));
  const char* expected[] = {sse_json("open", ""), sse_json("data", "event: ping"),
                            sse_json("data", "data: say \\\"hi\\\""), sse_json("data", "retry: soon"),
                            sse_json("close", "")};
  check_sse_sequence(&c, expected, 5);
  /* Given up after its only attempt: closed, still registered until destroyed. */
  CHECK(tessark_sse_ready_state(h) == 2);
  char* id = tessark_sse_last_event_id(h);
  CHECK_STR(id, "7");
  tessark_free_event_data(NULL, id);
  tessark_sse_destroy(h);
  CHECK(tessark_sse_ready_state(h) == -1);
  CHECK(tessark_sse_last_event_id(h) == NULL);
  tessark_sse_destroy(h);
  collector_free(&c);
}

static void test_sse_reconnect_resumes(void) {
  collector c;
  collector_init(&c);
  uint64_t h = connect_ok(&c, sse_config(url("/sse?events=2&echo_id=1"), 1));
  const char* expected[] = {sse_json("open", ""),
                            sse_json("data", "data: last-event-id="),
                            sse_json("data", "data: event 1"),
                            sse_json("data", "data: event 2"),
                            sse_json("data", "data: last-event-id=2"),
                            sse_json("data", "data: event 3"),
                            sse_json("data", "data: event 4"),
                            sse_json("close", "")};
  check_sse_sequence(&c, expected, 8);
  char* id = tessark_sse_last_event_id(h);
  CHECK_STR(id, "4");
  tessark_free_event_data(id, NULL);
  tessark_sse_destroy(h);
  collector_free(&c);

  /* Unreachable: "open" all the same, one error per attempt, then "close". */
  collector_init(&c);
  char target[128];
  snprintf(target, sizeof target, "http://127.0.0.1:%d/sse", closed_port());
  h = connect_ok(&c, sse_config(target, 1));
  CHECK(collector_wait(&c, 4) >= 4);
  sleep_ms(50);
  CHECK(collector_count(&c) == 4);
  for (int i = 1; i < 3 && i < collector_count(&c); ++i) {
    char* data = json_str(c.events[i].data, "data");
    CHECK_PREFIX(data, "connection timeout after ");
    CHECK_HAS(c.events[i].data, "\"type\":\"error\"");
    free(data);
  }
  if (collector_count(&c) >= 4) CHECK_STR(c.events[3].data, sse_json("close", ""));
  CHECK(tessark_sse_ready_state(h) == 2);
  id = tessark_sse_last_event_id(h);
  CHECK_STR(id, "");
  tessark_free_event_data(NULL, id);
  tessark_sse_destroy(h);
  check_well_formed(&c);
  collector_free(&c);
}

static void test_sse_close_and_destroy(void) {
  /* Close on an open, quiet stream: returns at once, "close" follows, the handle still answers. */
  collector c;
  collector_init(&c);
  uint64_t h = connect_ok(&c, sse_config(url("/sse?events=1&hold=1"), 5));
  CHECK(collector_wait(&c, 2) >= 2);
  CHECK_STR(c.events[1].data, sse_json("data", "data: event 1"));
  CHECK(tessark_sse_ready_state(h) == 1);
  tessark_sse_close(h);
  CHECK(tessark_sse_ready_state(h) == 2);
  tessark_sse_close(h);
  const char* expected[] = {sse_json("open", ""), sse_json("data", "data: event 1"), sse_json("close", "")};
  check_sse_sequence(&c, expected, 3);
  char* id = tessark_sse_last_event_id(h);
  CHECK_STR(id, "1");
  tessark_free_event_data(id, NULL);
  tessark_sse_destroy(h);
  CHECK(tessark_sse_ready_state(h) == -1);
  collector_free(&c);

  /* Destroy while lines keep coming: nothing after it but a delivery already under way. */
  collector_init(&c);
  h = connect_ok(&c, sse_config(url("/sse?events=200&interval=20"), 5));
  CHECK(collector_wait(&c, 3) >= 3);
  tessark_sse_destroy(h);
  int at_destroy = collector_count(&c);
  sleep_ms(300);
  CHECK(collector_count(&c) <= at_destroy + 1);
  for (int i = 0; i < collector_count(&c); ++i) CHECK(!is_last_event(&c.events[i]));
  CHECK(tessark_sse_ready_state(h) == -1);
  CHECK(tessark_sse_last_event_id(h) == NULL);
  collector_free(&c);

  /* A handle destroyed before it was handed out: its connection says "open" and nothing else. */
  collector_init(&c);
  tessark_sse_destroy(next_sse);
  h = connect_ok(&c, sse_config(url("/sse?events=3"), 0));
  sleep_ms(300);
  CHECK(collector_count(&c) == 1);
  CHECK(tessark_sse_ready_state(h) == -1);
  collector_free(&c);
}

/* Closes its own connection from inside the callback: must neither wait for itself nor crash. */
typedef struct {
  collector events;
  uint64_t handle;
} self_closing;

static void close_on_first_line(char* type, char* data, size_t len, void* user_data) {
  self_closing* s = user_data;
  if (strstr(data, "\"type\":\"data\"") != NULL) {
    CHECK(tessark_sse_ready_state(s->handle) >= 0);
    tessark_sse_close(s->handle);
  }
  on_event(type, data, len, &s->events);
}

static void test_sse_close_from_callback(void) {
  self_closing s;
  collector_init(&s.events);
  s.handle = next_sse;
  uint64_t h = tessark_sse_connect(sse_config(url("/sse?events=100&interval=20"), 5), close_on_first_line, &s);
  CHECK(h == next_sse);
  ++next_sse;
  int last = wait_last(&s.events);
  CHECK(last >= 2);
  if (last >= 0) CHECK_STR(s.events.events[last].data, sse_json("close", ""));
  CHECK(last < 10);
  check_well_formed(&s.events);
  tessark_sse_destroy(h);
  collector_free(&s.events);
}

/* Calls into the library from inside callbacks: a new request on the callback's own client and on
 * another, and the destroy of the callback's own client or connection, which then says nothing more. */
typedef struct {
  collector events;
  collector inner;
  uint64_t own;
  uint64_t other;
} reentering;

static void destroy_own_on_first_chunk(char* type, char* data, size_t len, void* user_data) {
  reentering* r = user_data;
  if (strcmp(type, "stream_chunk") == 0 && collector_count(&r->events) == 1) {
    tessark_http_get(r->other, S(url("/status/201")), NULL, 0, on_event, &r->inner);
    tessark_http_client_destroy(r->own);
  }
  on_event(type, data, len, &r->events);
}

static void request_again_when_done(char* type, char* data, size_t len, void* user_data) {
  reentering* r = user_data;
  if (strcmp(type, "stream_done") == 0) {
    tessark_http_get(r->own, S(url("/status/202")), NULL, 0, on_event, &r->inner);
  }
  on_event(type, data, len, &r->events);
}

static void destroy_own_on_first_line(char* type, char* data, size_t len, void* user_data) {
  reentering* r = user_data;
  if (strstr(data, "\"type\":\"data\"") != NULL) tessark_sse_destroy(r->own);
  on_event(type, data, len, &r->events);
}

static void test_calls_from_inside_callbacks(void) {
  reentering r;
  collector_init(&r.events);
  collector_init(&r.inner);
  r.own = tessark_http_client_create("{}");
  r.other = tessark_http_client_create("{}");
  CHECK(tessark_http_execute_stream(r.own, S("GET"), S(url("/drip?chunks=200&interval=20")), NONE, NONE, NULL, 0,
                                    destroy_own_on_first_chunk, &r) != 0);
  CHECK(collector_wait(&r.inner, 1) == 1);
  CHECK_HAS(r.inner.events[0].data, "\"status\":201}");
  sleep_ms(300);
  CHECK(collector_count(&r.events) == 2);
  for (int i = 0; i < collector_count(&r.events); ++i) CHECK(!is_last_event(&r.events.events[i]));
  collector_free(&r.events);
  collector_free(&r.inner);

  collector_init(&r.events);
  collector_init(&r.inner);
  r.own = r.other;
  CHECK(tessark_http_execute_stream(r.own, S("GET"), S(url("/drip?chunks=3&interval=1")), NONE, NONE, NULL, 0,
                                    request_again_when_done, &r) != 0);
  CHECK(collector_wait(&r.inner, 1) == 1);
  CHECK_HAS(r.inner.events[0].data, "\"status\":202}");
  int last = wait_last(&r.events);
  CHECK(last >= 1 && strcmp(r.events.events[last].type, "stream_done") == 0);
  tessark_http_client_destroy(r.own);
  collector_free(&r.events);
  collector_free(&r.inner);

  collector_init(&r.events);
  r.own = next_sse;
  uint64_t h = tessark_sse_connect(sse_config(url("/sse?events=100&interval=20"), 5), destroy_own_on_first_line, &r);
  CHECK(h == next_sse);
  ++next_sse;
  CHECK(collector_wait(&r.events, 2) == 2);
  sleep_ms(300);
  CHECK(collector_count(&r.events) == 2);
  CHECK(tessark_sse_ready_state(h) == -1);
  collector_free(&r.events);
}

/* ---- one-shot SSE streams ---------------------------------------------------------------- */

static void one_shot(collector* c, const char* method, const char* target, const char* body, const char* headers) {
  tessark_sse_stream(7, S(method), S(target), S(body), headers, on_event, c);
}

static void test_sse_stream(void) {
  /* Lines as they are received, CR LF and a last line without line feed included. */
  collector c;
  collector_init(&c);
  one_shot(&c, NULL,
           url("%s", "/sse?text=data:%20a%0D%0A%0D%0Adata:%20b%0A:%20c%0Aid:%203%0Aretry:%205%0Aretry:%20x%0Adata:%20last"),
           NULL, NULL);
  const char* lines[] = {sse_json("open", ""), sse_json("data", "data: a"), sse_json("data", "data: b"),
                         sse_json("data", "retry: x"), sse_json("data", "data: last"), sse_json("close", "")};
  check_sse_sequence(&c, lines, 6);
  collector_free(&c);

  /* Failures before a response: one "error" and nothing else. */
  const struct {
    const char* target;
    const char* prefix;
  } failing[] = {
      {NULL, "internal error: SSE connect: "},
      {"/sse?status=404", "HTTP error: status 404, body: "},
      {"/sse?status=204", "HTTP error: status 204, body: "},
  };
  for (size_t i = 0; i < sizeof failing / sizeof *failing; ++i) {
    collector_init(&c);
    one_shot(&c, "GET", failing[i].target ? url("%s", failing[i].target) : NULL, NULL, NULL);
    CHECK(collector_wait(&c, 1) >= 1);
    sleep_ms(100);
    CHECK(collector_count(&c) == 1);
    CHECK_HAS(c.events[0].data, "\"type\":\"error\"");
    char* data = json_str(c.events[0].data, "data");
    CHECK_PREFIX(data, failing[i].prefix);
    if (strstr(failing[i].prefix, "HTTP")) CHECK_STR(data, failing[i].prefix);
    free(data);
    collector_free(&c);
  }

  /* A body that breaks off: "open", then one read error and no "close". */
  collector_init(&c);
  one_shot(&c, "GET", url("/reset-after-head?bytes=0"), NULL, NULL);
  CHECK(collector_wait(&c, 2) >= 2);
  sleep_ms(100);
  CHECK(collector_count(&c) == 2);
  CHECK_STR(c.events[0].data, sse_json("open", ""));
  char* data = json_str(c.events[1].data, "data");
  CHECK_PREFIX(data, "internal error: SSE read error: ");
  free(data);
  collector_free(&c);

  /* Method, body and headers of the request, seen in the echo that comes back as one line. */
  const struct {
    const char* method;
    const char* body;
    const char* headers;
    const char* expected[3];
  } requests[] = {
      {"get", NULL, "{\"x-a\":\"1\"}", {"\"method\":\"GET\"", "[\"x-a\",\"1\"]", "\"body\":\"\""}},
      {"put", "a\xff" "b", NULL, {"\"method\":\"POST\"", "\"body\":\"Ye+/vWI=\"", "[\"Content-Type\",\"application/json\"]"}},
      {"post", "{}", "{\"Content-Type\":\"text/x\"}", {"\"method\":\"POST\"", "[\"Content-Type\",\"text/x\"]", "\"body\":\"e30=\""}},
      {"POST", "{}", "", {"\"method\":\"POST\"", "\"body\":\"e30=\"", "[\"Content-Type\",\"application/json\"]"}},
  };
  for (size_t i = 0; i < sizeof requests / sizeof *requests; ++i) {
    collector_init(&c);
    one_shot(&c, requests[i].method, url("/echo"), requests[i].body, requests[i].headers);
    CHECK(collector_wait(&c, 3) >= 3);
    CHECK_STR(c.events[2].data, sse_json("close", ""));
    char* echo = json_str(c.events[1].data, "data");
    for (int k = 0; k < 3; ++k) CHECK_HAS_CI(echo, requests[i].expected[k]);
    if (i != 2) CHECK(strstr(echo, "text/x") == NULL);
    CHECK(!contains_ci(echo, "[\"Accept\","));  /* no header of its own but Accept-Encoding */
    CHECK_HAS_CI(echo, "[\"Accept-Encoding\",");
    free(echo);
    collector_free(&c);
  }

  /* Handle 0 or no callback: nothing at all. */
  collector_init(&c);
  tessark_sse_stream(0, S("GET"), S(url("/sse")), NONE, NULL, on_event, &c);
  tessark_sse_stream(1, S("GET"), S(url("/sse")), NONE, NULL, NULL, NULL);
  sleep_ms(200);
  CHECK(collector_count(&c) == 0);
  collector_free(&c);
}

/* ---- back-pressure ---------------------------------------------------------------------- */

/* The bytes the fixture's /flood response counted under `key` has handed to its socket, asked on
 * the control port with a plain socket; -1 when that fails. */
static long flood_written(const char* key) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)control_port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, (struct sockaddr*)&a, sizeof a) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  char buf[4096];
  int n = snprintf(buf, sizeof buf, "GET /progress/%s HTTP/1.0\r\n\r\n", key);
  if (write(fd, buf, (size_t)n) != n) n = 0;
  size_t len = 0;
  ssize_t r;
  while (n > 0 && len + 1 < sizeof buf && (r = read(fd, buf + len, sizeof buf - 1 - len)) > 0) len += (size_t)r;
  buf[len] = '\0';
  close(fd);
  return json_int(buf, "written");
}

/* flood_written once it has stopped growing (a stalled consumer holds the server back). */
static long settled_flood_bytes(const char* key) {
  long last = -1;
  for (int i = 0; i < 50; ++i) {
    sleep_ms(200);
    long now = flood_written(key);
    if (now == last) return now;
    last = now;
  }
  return last;
}

/* A consumer that counts "data" events, checks that they come numbered 1, 2, 3... and can be made
 * to stall inside its callback. */
typedef struct {
  pthread_mutex_t mu;
  pthread_cond_t cv;
  bool stall;
  long data;        /* "data" events so far */
  long out_of_order;
  long after_close; /* "data" events once close was called */
  bool closing;
  int closes;
  int errors;
  char last_error[256];
} flood_consumer;

static void flood_init(flood_consumer* f, bool stall) {
  memset(f, 0, sizeof *f);
  pthread_mutex_init(&f->mu, NULL);
  pthread_cond_init(&f->cv, NULL);
  f->stall = stall;
}

static void flood_free(flood_consumer* f) {
  pthread_cond_destroy(&f->cv);
  pthread_mutex_destroy(&f->mu);
}

static void on_flood(char* type, char* data, size_t len, void* user_data) {
  (void)len;
  flood_consumer* f = user_data;
  pthread_mutex_lock(&f->mu);
  const char* line = strstr(data, "\"data\":\"data: ");
  if (line != NULL) {
    ++f->data;
    if (strtol(line + strlen("\"data\":\"data: "), NULL, 10) != f->data) ++f->out_of_order;
    if (f->closing) ++f->after_close;
    pthread_cond_broadcast(&f->cv);
    while (f->stall) pthread_cond_wait(&f->cv, &f->mu);
  } else if (strstr(data, "\"type\":\"close\"") != NULL) {
    ++f->closes;
  } else if (strstr(data, "\"type\":\"error\"") != NULL) {
    if (f->errors++ == 0) snprintf(f->last_error, sizeof f->last_error, "%s", data);
  }
  pthread_cond_broadcast(&f->cv);
  pthread_mutex_unlock(&f->mu);
  tessark_free_event_data(type, data);
}

static void flood_release(flood_consumer* f) {
  pthread_mutex_lock(&f->mu);
  f->stall = false;
  pthread_cond_broadcast(&f->cv);
  pthread_mutex_unlock(&f->mu);
}

/* Waits (30 s hang guard) until the predicate holds under the lock. */
static bool flood_wait(flood_consumer* f, bool (*done)(const flood_consumer*, long), long arg) {
  struct timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += 30;
  pthread_mutex_lock(&f->mu);
  while (!done(f, arg) && pthread_cond_timedwait(&f->cv, &f->mu, &deadline) != ETIMEDOUT) {
  }
  bool ok = done(f, arg);
  pthread_mutex_unlock(&f->mu);
  return ok;
}

static bool has_data(const flood_consumer* f, long n) { return f->data >= n; }
static bool has_close(const flood_consumer* f, long n) { return f->closes >= n; }
static bool has_error(const flood_consumer* f, long n) { return f->errors >= n; }

#define FLOOD_BYTES (64L << 20)
#define FLOOD_BOUND (24L << 20) /* the kernel's socket buffers on loopback take a few MiB */

static void test_sse_back_pressure(void) {
  /* A connection whose callback stalls: the server is held back; once the callback goes on every
   * line arrives in order, and a close during the flood ends it after a bounded tail. */
  flood_consumer f;
  flood_init(&f, true);
  char config[512];
  snprintf(config, sizeof config, "{\"url\":\"%s\",\"reconnect\":{\"max_retries\":0}}",
           url("/flood?key=cstall&pad=100&bytes=%ld", FLOOD_BYTES));
  uint64_t h = tessark_sse_connect(config, on_flood, &f);
  CHECK(h == next_sse);
  ++next_sse;
  CHECK(flood_wait(&f, has_data, 1));
  long written = settled_flood_bytes("cstall");
  CHECK(written > 0 && written < FLOOD_BOUND);
  flood_release(&f);
  CHECK(flood_wait(&f, has_data, 20000));
  /* Closed while the callback is held inside a delivery, so what follows the close is only what
   * was queued for it, however long this thread is kept from running. */
  pthread_mutex_lock(&f.mu);
  f.stall = true;
  const long held = f.data + 1;
  pthread_mutex_unlock(&f.mu);
  CHECK(flood_wait(&f, has_data, held));
  tessark_sse_close(h);
  pthread_mutex_lock(&f.mu);
  f.closing = true;
  pthread_mutex_unlock(&f.mu);
  flood_release(&f);
  CHECK(flood_wait(&f, has_close, 1));
  CHECK(f.out_of_order == 0);
  CHECK(f.after_close <= 256 + 1); /* the queue's 64 KiB at 256 bytes an item, and the one handed over */
  CHECK(f.errors == 0);
  tessark_sse_destroy(h);
  flood_free(&f);

  /* The one-shot stream is read only as fast as its callback takes the lines. */
  flood_init(&f, true);
  tessark_sse_stream(7, S("GET"), S(url("/flood?key=cone&pad=1000&bytes=%ld", FLOOD_BYTES)), NONE, NULL, on_flood,
                     &f);
  CHECK(flood_wait(&f, has_data, 1));
  written = settled_flood_bytes("cone");
  CHECK(written > 0 && written < FLOOD_BOUND);
  flood_release(&f);
  CHECK(flood_wait(&f, has_close, 1));
  CHECK(f.out_of_order == 0);
  CHECK(f.data > FLOOD_BYTES / 1024 - 100);
  flood_free(&f);

  /* A line that never ends: a read error, for the connection (which then gives up) and the
   * one-shot stream alike. */
  const char* overlong = "internal error: SSE read error: line longer than 1048576 bytes";
  flood_init(&f, false);
  tessark_sse_stream(7, S("GET"), S(url("/flood?lf=0&bytes=8388608")), NONE, NULL, on_flood, &f);
  CHECK(flood_wait(&f, has_error, 1));
  CHECK_HAS(f.last_error, overlong);
  flood_free(&f);
  flood_init(&f, false);
  snprintf(config, sizeof config, "{\"url\":\"%s\",\"reconnect\":{\"max_retries\":0}}",
           url("/flood?lf=0&bytes=8388608"));
  h = tessark_sse_connect(config, on_flood, &f);
  ++next_sse;
  CHECK(flood_wait(&f, has_close, 1));
  CHECK(f.errors == 1);
  CHECK_HAS(f.last_error, "internal error: SSE read: line longer than 1048576 bytes");
  tessark_sse_destroy(h);
  flood_free(&f);
}

/* ---- stalled callbacks ------------------------------------------------------------------- */

/* Stream callbacks that block on their first event until released. */
typedef struct {
  pthread_mutex_t mu;
  pthread_cond_t cv;
  bool released;
  int blocked; /* callbacks blocked right now */
  int finals;
} stall_gate;

static stall_gate gate = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, false, 0, 0};

static void on_stalling(char* type, char* data, size_t len, void* user_data) {
  (void)len;
  (void)user_data;
  pthread_mutex_lock(&gate.mu);
  if (strcmp(type, "stream_done") == 0 || strcmp(type, "stream_error") == 0) ++gate.finals;
  ++gate.blocked;
  pthread_cond_broadcast(&gate.cv);
  while (!gate.released) pthread_cond_wait(&gate.cv, &gate.mu);
  --gate.blocked;
  pthread_mutex_unlock(&gate.mu);
  tessark_free_event_data(type, data);
}

static int gate_blocked(void) {
  pthread_mutex_lock(&gate.mu);
  int n = gate.blocked;
  pthread_mutex_unlock(&gate.mu);
  return n;
}

static void test_stalled_callbacks_hold_only_their_deliveries(void) {
  /* Fewer than the stream runtime has workers (one per processor). */
  const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  const int stalled = cpus > 3 ? 3 : (int)cpus - 1;
  if (stalled < 1) {
    fprintf(stderr, "one processor: no stalled-callback test\n");
    return;
  }
  uint64_t stalling = tessark_http_client_create("{}");
  CHECK(stalling != 0);
  for (int i = 0; i < stalled; ++i)
    CHECK(tessark_http_execute_stream(stalling, S("GET"), S(url("/drip?chunks=100&interval=10")), NONE, NONE, NULL, 0,
                                      on_stalling, NULL) != 0);
  for (int i = 0; i < 3000 && gate_blocked() < stalled; ++i) sleep_ms(10);
  CHECK(gate_blocked() == stalled);

  /* Other clients' streams, a few clients so that some share the stalled ones' transfer runtime,
   * run to their end meanwhile. */
  enum { CLIENTS = 4, STREAMS = 5 };
  uint64_t others[CLIENTS];
  static collector got[CLIENTS * STREAMS];
  uint64_t ids[CLIENTS * STREAMS];
  static unsigned char bytes[20000];
  for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] = (unsigned char)(i % 251);
  for (int k = 0; k < CLIENTS; ++k) {
    others[k] = tessark_http_client_create("{}");
    CHECK(others[k] != 0);
    for (int i = 0; i < STREAMS; ++i) {
      collector* c = &got[k * STREAMS + i];
      collector_init(c);
      ids[k * STREAMS + i] =
          tessark_http_execute_stream(others[k], S("GET"), S(url("/bytes/20000?chunk=1000")), NONE, NONE, NULL, 0,
                                      on_event, c);
    }
  }
  for (int i = 0; i < CLIENTS * STREAMS; ++i) {
    check_stream(&got[i], ids[i], 200, bytes, sizeof bytes);
    collector_free(&got[i]);
  }
  CHECK(gate_blocked() == stalled);
  pthread_mutex_lock(&gate.mu);
  CHECK(gate.finals == 0);
  gate.released = true;
  pthread_cond_broadcast(&gate.cv);
  pthread_mutex_unlock(&gate.mu);
  for (int k = 0; k < CLIENTS; ++k) tessark_http_client_destroy(others[k]);
  tessark_http_client_destroy(stalling);
}

int main(void) {
  signal(SIGPIPE, SIG_IGN);
  if (!start_server()) {
    fprintf(stderr, "the fixture server did not start\n");
    return 1;
  }
  test_stream_responses();
  test_stream_failures();
  test_stream_cancel_and_destroy();
  test_sse_connect_refusals();
  test_sse_lines_and_state();
  test_sse_reconnect_resumes();
  test_sse_close_and_destroy();
  test_sse_close_from_callback();
  test_calls_from_inside_callbacks();
  test_sse_stream();
  test_sse_back_pressure();
  test_stalled_callbacks_hold_only_their_deliveries();
  stop_server();
  if (failures) fprintf(stderr, "%d check(s) failed\n", failures);
  return failures ? 1 : 0;
}
