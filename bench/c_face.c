/* tessark's C face under the closed loop of bench/curl_multi.c: `conc` requests in flight, each one
 * restarted from its own "http_result" callback on the library's worker thread; with mode=stream
 * each is a tessark_http_execute_stream whose chunks are counted (not kept), restarted from its
 * "stream_done".
 *   c_face lib=libtessark.so url=URL conc=N count=N mode=get|execute|stream [warmup max_seconds expect ca marks client]
 *   c_face probe lib=libtessark.so   -> {"available": bool, "reason": text}
 * The library is opened at run time so that this program builds, and says why it cannot run, before the
 * face exists. */
#define _GNU_SOURCE
#include <pthread.h>
#include <unistd.h>

#include "bench_common.h"
#include "tessark.h"

static struct {
  __typeof__(tessark_http_client_create)* client_create;
  __typeof__(tessark_http_client_destroy)* client_destroy;
  __typeof__(tessark_http_get)* get;
  __typeof__(tessark_http_execute)* execute;
  __typeof__(tessark_http_execute_stream)* execute_stream;
  __typeof__(tessark_free_event_data)* free_event_data;
} T;

static const char* load(const char* lib) {
  const lib_symbol syms[] = {{"tessark_http_client_create", (void**)&T.client_create},
                              {"tessark_http_client_destroy", (void**)&T.client_destroy},
                              {"tessark_http_get", (void**)&T.get},
                              {"tessark_http_execute", (void**)&T.execute},
                              {"tessark_http_execute_stream", (void**)&T.execute_stream},
                              {"tessark_free_event_data", (void**)&T.free_event_data}};
  return load_symbols(lib, syms, sizeof syms / sizeof syms[0]);
}

typedef struct {
  uint64_t t0;
  uint64_t bytes; /* of a stream so far */
  int status;     /* of a stream's head */
} slot;

static uint64_t client;
static tessark_slice url_slice, get_method;
static int use_execute, use_stream;
static long expect = -1, expect_b64 = -1;

static pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t cv = PTHREAD_COND_INITIALIZER;
static int conc;
static _Atomic uint64_t issued, done, errors, target;
static _Atomic int stop, retired;
static histogram* hist;
static histogram hist_main;
static run_result result;
static uint64_t marks[MAX_MARKS];
static int mark_count;

static void on_event(char* event_type, char* data, size_t data_len, void* user_data);
static void on_stream(char* event_type, char* data, size_t data_len, void* user_data);

static void issue(slot* s) {
  s->t0 = now_ns();
  s->bytes = 0;
  s->status = 0;
  tessark_slice none = {NULL, 0};
  if (use_stream)
    T.execute_stream(client, get_method, url_slice, none, none, NULL, 0, on_stream, s);
  else if (use_execute)
    T.execute(client, get_method, url_slice, none, none, NULL, 0, on_event, s);
  else
    T.get(client, url_slice, NULL, 0, on_event, s);
}

/* Length of the "body_base64" text, or -1 when the payload has none. */
static long body_b64_len(const char* data) {
  const char* key = "\"body_base64\":\"";
  const char* p = strstr(data, key);
  if (!p) return -1;
  p += strlen(key);
  const char* q = strchr(p, '"');
  return q ? (long)(q - p) : -1;
}

/* The payload's keys are in ascending order, so "status" is its last member: looked for in the
 * tail, the check does not scan a large body's text (which the libcurl loop never has to). */
static int has_status_200(const char* data, size_t len) {
  const char* key = "\"status\":200";
  size_t from = len > 48 ? len - 48 : 0;
  return memmem(data + from, len - from, key, strlen(key)) != NULL;
}

/* One request of the slot is over: records it and starts the next, or retires the slot. */
static void complete(slot* s, uint64_t t1, int good, const char* error, size_t error_len) {
  if (!good) {
    atomic_fetch_add(&errors, 1);
    pthread_mutex_lock(&mu);
    keep_first_error(result.first_error, sizeof result.first_error, error ? error : "(no data)",
                     error ? (error_len < 300 ? error_len : 300) : 9);
    pthread_mutex_unlock(&mu);
  }
  if (hist) hist_record(hist, t1 - s->t0);
  uint64_t n = atomic_fetch_add(&done, 1) + 1;
  if (hist) {
    for (int i = 0; i < mark_count; i++)
      if (marks[i] == n) {
        result.marks[i].at = n;
        read_rss(&result.marks[i].rss, &result.marks[i].hwm);
      }
  }
  if (!atomic_load(&stop) && atomic_fetch_add(&issued, 1) < atomic_load(&target)) {
    issue(s);
    return;
  }
  pthread_mutex_lock(&mu);
  if (atomic_fetch_add(&retired, 1) + 1 == conc) pthread_cond_signal(&cv);
  pthread_mutex_unlock(&mu);
}

static void on_event(char* event_type, char* data, size_t data_len, void* user_data) {
  uint64_t t1 = now_ns();
  int good = event_type && data && strcmp(event_type, "http_result") == 0 && has_status_200(data, data_len) &&
             (expect_b64 < 0 || body_b64_len(data) == expect_b64);
  complete(user_data, t1, good, data, data_len);
  T.free_event_data(event_type, data);
}

/* Bytes of the "data_base64" text of a chunk, counted without decoding it. */
static uint64_t chunk_bytes(const char* data) {
  const char* key = "\"data_base64\":\"";
  const char* p = strstr(data, key);
  if (!p) return 0;
  p += strlen(key);
  const char* q = strchr(p, '"');
  if (!q) return 0;
  size_t len = (size_t)(q - p);
  size_t pad = len >= 2 && q[-1] == '=' ? (q[-2] == '=' ? 2 : 1) : 0;
  return len / 4 * 3 - pad;
}

/* A stream's events come one at a time: the head, its chunks, then done or an error. */
static void on_stream(char* event_type, char* data, size_t data_len, void* user_data) {
  slot* s = user_data;
  if (strcmp(event_type, "stream_chunk") == 0) {
    s->bytes += chunk_bytes(data);
  } else if (strcmp(event_type, "stream_headers") == 0) {
    s->status = strstr(data, "\"status\":200") ? 200 : -1;
  } else {
    uint64_t t1 = now_ns();
    int good = strcmp(event_type, "stream_done") == 0 && s->status == 200 && (expect < 0 || (long)s->bytes == expect);
    char text[160];
    if (!good && strcmp(event_type, "stream_done") == 0) {
      snprintf(text, sizeof text, "stream done with status %d after %llu bytes", s->status,
               (unsigned long long)s->bytes);
      complete(s, t1, 0, text, strlen(text));
    } else {
      complete(s, t1, good, data, data_len);
    }
  }
  T.free_event_data(event_type, data);
}

/* Returns 0 when every slot retired; 1 when some request never reported back in time. */
static int phase(slot* slots, uint64_t count, double max_seconds, histogram* h) {
  atomic_store(&issued, 0);
  atomic_store(&done, 0);
  atomic_store(&stop, 0);
  atomic_store(&retired, 0);
  atomic_store(&target, count);
  hist = h;
  int started = 0;
  for (int i = 0; i < conc; i++) {
    if (atomic_fetch_add(&issued, 1) < count) {
      issue(&slots[i]);
      started++;
    } else {
      pthread_mutex_lock(&mu);
      atomic_fetch_add(&retired, 1);
      pthread_mutex_unlock(&mu);
    }
  }
  (void)started;
  struct timespec until;
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += (time_t)max_seconds;
  pthread_mutex_lock(&mu);
  while (atomic_load(&retired) < conc) {
    if (pthread_cond_timedwait(&cv, &mu, &until) != 0 && atomic_load(&retired) < conc) {
      if (atomic_load(&stop)) break;
      /* Out of time: stop restarting, then give the requests in flight a bounded grace. */
      atomic_store(&stop, 1);
      result.timed_out = 1;
      clock_gettime(CLOCK_REALTIME, &until);
      until.tv_sec += max_seconds < 30 ? (time_t)max_seconds + 1 : 30;
    }
  }
  int stuck = atomic_load(&retired) < conc;
  pthread_mutex_unlock(&mu);
  return stuck;
}

static int probe(const char* lib) {
  const char* reason = load(lib);
  char clean[320] = "";
  if (reason) keep_first_error(clean, sizeof clean, reason, strlen(reason));
  if (reason)
    printf("{\"available\":false,\"reason\":\"%s\"}\n", clean);
  else
    printf("{\"available\":true}\n");
  return 0;
}

int main(int argc, char** argv) {
  const char* lib = arg_str(argc, argv, "lib", "libtessark.so");
  if (argc > 1 && strcmp(argv[1], "probe") == 0) return probe(lib);
  const char* url = arg_str(argc, argv, "url", NULL);
  if (!url) {
    fprintf(stderr, "usage: c_face lib=SO url=URL conc=N count=N mode=get|execute|stream [warmup max_seconds expect ca marks client]\n");
    return 2;
  }
  const char* reason = load(lib);
  if (reason) {
    keep_first_error(result.first_error, sizeof result.first_error, reason, strlen(reason));
    printf("{\"ok\":false,\"first_error\":\"%s\"}\n", result.first_error);
    return 1;
  }
  conc = (int)arg_num(argc, argv, "conc", 1);
  if (conc < 1) conc = 1;
  uint64_t count = (uint64_t)arg_num(argc, argv, "count", 1000);
  uint64_t warmup = (uint64_t)arg_num(argc, argv, "warmup", 100);
  double max_seconds = arg_num(argc, argv, "max_seconds", 30);
  expect = (long)arg_num(argc, argv, "expect", -1);
  if (expect >= 0) expect_b64 = (expect + 2) / 3 * 4;
  const char* mode = arg_str(argc, argv, "mode", "get");
  use_execute = strcmp(mode, "execute") == 0;
  use_stream = strcmp(mode, "stream") == 0;
  mark_count = parse_marks(arg_str(argc, argv, "marks", NULL), marks);
  result.mark_count = mark_count;
  result.client = arg_str(argc, argv, "client", use_stream ? "tessark-c-stream" : use_execute ? "tessark-c-execute" : "tessark-c-get");
  const char* ca = arg_str(argc, argv, "ca", NULL);
  url_slice = (tessark_slice){(const uint8_t*)url, strlen(url)};
  get_method = (tessark_slice){(const uint8_t*)"GET", 3};

  char config[1024];
  int n = snprintf(config, sizeof config,
                   "{\"max_concurrency\":%d,\"pool\":{\"max_idle_per_host\":%d},\"response_timeout_ms\":60000", conc,
                   conc);
  if (ca && strncmp(url, "https:", 6) == 0) n += snprintf(config + n, sizeof config - (size_t)n, ",\"tls\":{\"ca_cert_path\":\"%s\"}", ca);
  snprintf(config + n, sizeof config - (size_t)n, "}");
  client = T.client_create(config);
  if (!client) {
    printf("{\"ok\":false,\"first_error\":\"tessark_http_client_create refused the configuration\"}\n");
    return 1;
  }
  slot* slots = calloc((size_t)conc, sizeof(slot));
  long hwm;
  read_rss(&result.rss_idle, &hwm);
  int stuck = phase(slots, warmup, max_seconds, NULL);
  uint64_t warm_errors = atomic_load(&errors);
  double cpu0 = cpu_us();
  uint64_t t0 = now_ns();
  if (!stuck) stuck = phase(slots, count, max_seconds, &hist_main);
  result.seconds = (double)(now_ns() - t0) / 1e9;
  result.cpu_us = cpu_us() - cpu0;
  result.requests = atomic_load(&hist_main.total);
  result.errors = atomic_load(&errors);
  (void)warm_errors;
  if (stuck) {
    result.errors++;
    keep_first_error(result.first_error, sizeof result.first_error, "requests never reported back", 28);
  }
  int filled = 0;
  for (int i = 0; i < mark_count; i++)
    if (result.marks[i].at) filled = i + 1;
  /* A run cut short by its time bound still reports where it got to. */
  if (mark_count && filled < MAX_MARKS && result.requests > (filled ? result.marks[filled - 1].at : 0)) {
    result.marks[filled].at = result.requests;
    read_rss(&result.marks[filled].rss, &result.marks[filled].hwm);
    filled++;
  }
  result.mark_count = filled;
  print_result(&result, &hist_main);
  if (stuck) _exit(1); /* callbacks may still arrive into the slots; do not tear anything down */
  T.client_destroy(client);
  free(slots);
  return 0;
}
