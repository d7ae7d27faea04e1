/* One case of the slow-consumer suite on tessark's C face, in a process of its own:
 *   c_slow lib=libtessark.so case=execute-stream|sse-connect|sse-stream|bomb|get-large url=URL
 *          [bytes=N events=N stall_ms=N timeout_ms=N max_seconds=N]
 * The stream and SSE callbacks sleep stall_ms at their first piece of data, then take the rest;
 * sse-connect is closed once all events are in. Prints one JSON line: the peak RSS growth over the
 * RSS just before the request, and the milliseconds from the start to the last data and to the
 * final event. */
#include <errno.h>
#include <pthread.h>
#include <unistd.h>

#include "bench_common.h"
#include "tessark.h"

/* Filled by load() before any call through it. __typeof__ takes the pointer types from tessark.h,
   so a changed prototype shows up when this is compiled. */
static struct {
  __typeof__(tessark_http_client_create)* client_create;
  __typeof__(tessark_http_client_destroy)* client_destroy;
  __typeof__(tessark_http_get)* get;
  __typeof__(tessark_http_execute_stream)* execute_stream;
  __typeof__(tessark_sse_connect)* sse_connect;
  __typeof__(tessark_sse_close)* sse_close;
  __typeof__(tessark_sse_destroy)* sse_destroy;
  __typeof__(tessark_sse_stream)* sse_stream;
  __typeof__(tessark_free_event_data)* free_event_data;
} T;

static const char* load(const char* lib) {
  const lib_symbol syms[] = {{"tessark_http_client_create", (void**)&T.client_create},
                              {"tessark_http_client_destroy", (void**)&T.client_destroy},
                              {"tessark_http_get", (void**)&T.get},
                              {"tessark_http_execute_stream", (void**)&T.execute_stream},
                              {"tessark_sse_connect", (void**)&T.sse_connect},
                              {"tessark_sse_close", (void**)&T.sse_close},
                              {"tessark_sse_destroy", (void**)&T.sse_destroy},
                              {"tessark_sse_stream", (void**)&T.sse_stream},
                              {"tessark_free_event_data", (void**)&T.free_event_data}};
  return load_symbols(lib, syms, sizeof syms / sizeof syms[0]);
}

/* Guards `finished`, `all_data` and what is stored with them; `cv` is signalled when either flag
   is set. The callbacks change `bytes`, `lines` and `stalled` without it, and main sees their
   final values through the lock that finish() and wait_for() both take. */
static pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t cv = PTHREAD_COND_INITIALIZER;
static uint64_t t0;
static long stall_ms;
static int stalled;
static uint64_t bytes, lines, expected_lines;
/* Stays -1 unless data_complete() runs, which on_result never causes, so bomb and get-large report
   -1. */
static double ms_to_last_data = -1;
static int all_data, finished;
static char outcome[32] = "error";
static char first_error[320];

static double ms_since_start(void) { return (double)(now_ns() - t0) / 1e6; }

/* Sleeps on the thread that runs the callback, once per process, so that the consumer stops taking
   data. A stall of 1500 ms becomes 1 s and 500000000 ns; when a signal interrupts the sleep,
   nanosleep leaves the remaining time in `ts` and the loop resumes with it. */
static void first_data(void) {
  if (stalled) return;
  stalled = 1;
  struct timespec ts = {stall_ms / 1000, (stall_ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

/* Needs padded base64: every 4 characters stand for 3 bytes, less one for each '=' at the end.
   "QQ==" gives 3 - 2 = 1. */
static uint64_t base64_bytes(const char* text, size_t len) {
  size_t pad = len >= 2 && text[len - 1] == '=' ? (text[len - 2] == '=' ? 2 : 1) : 0;
  return len / 4 * 3 - pad;
}

/* The first final event decides the outcome; later ones change nothing. The error text is copied,
   so the caller may free its data afterwards. */
static void finish(const char* what, const char* error, size_t error_len) {
  pthread_mutex_lock(&mu);
  if (!finished) {
    finished = 1;
    snprintf(outcome, sizeof outcome, "%s", what);
    if (error) keep_first_error(first_error, sizeof first_error, error, error_len < 300 ? error_len : 300);
    pthread_cond_broadcast(&cv);
  }
  pthread_mutex_unlock(&mu);
}

/* on_stream calls this again for each chunk after the expected size is reached, so only the first
   call takes the time. */
static void data_complete(void) {
  pthread_mutex_lock(&mu);
  if (!all_data) {
    all_data = 1;
    ms_to_last_data = ms_since_start();
    pthread_cond_broadcast(&cv);
  }
  pthread_mutex_unlock(&mu);
}

static uint64_t expected_bytes;

static void on_stream(char* type, char* data, size_t len, void* user_data) {
  (void)user_data;
  (void)len;
  size_t n = 0;
  const char* text;
  if (strcmp(type, "stream_chunk") == 0 && (text = json_member(data, "data_base64", &n))) {
    /* The stall comes before the chunk is counted, so its length is part of ms_to_last_data. */
    first_data();
    bytes += base64_bytes(text, n);
    if (bytes >= expected_bytes) data_complete();
  } else if (strcmp(type, "stream_done") == 0) {
    finish("done", NULL, 0);
  } else if (strcmp(type, "stream_error") == 0) {
    finish("error", data, strlen(data));
  }
  /* Must come last: `text` points into `data`, and finish() reads the error from it. */
  T.free_event_data(type, data);
}

/* Set by main just before it closes the connection, so that on_sse can tell its own close from one
   it did not ask for. */
static int closing;

static void on_sse(char* type, char* data, size_t len, void* user_data) {
  (void)user_data;
  (void)len;
  size_t n = 0, kn = 0;
  const char* kind = json_member(data, "type", &kn);
  const char* text = json_member(data, "data", &n);
  if (kind && kn == 4 && strncmp(kind, "data", 4) == 0 && text) {
    first_data();
    if (n >= 5 && strncmp(text, "data:", 5) == 0) {
      lines++;
      /* Two are added to each event's text length, so the total meets main's 1008 per event when
         each text has 1006 characters. */
      bytes += n + 2;
      if (lines == expected_lines) data_complete();
    }
  } else if (kind && kn == 5 && strncmp(kind, "close", 5) == 0) {
    finish(closing ? "closed" : "ended", NULL, 0);
  } else if (kind && kn == 5 && strncmp(kind, "error", 5) == 0 && !closing && !all_data) {
    /* Errors that arrive during the close or after all the data are passed over; the close event
       then gives the outcome. */
    finish("error", data, strlen(data));
  }
  T.free_event_data(type, data);
}

static int bomb;

/* Serves the warm-up request as well as bomb and get-large. A body is looked for first, so the
   time-out words are searched only in a payload without one. */
static void on_result(char* type, char* data, size_t len, void* user_data) {
  (void)user_data;
  (void)len;
  size_t n = 0;
  const char* body = json_member(data, "body_base64", &n);
  if (body) {
    bytes = base64_bytes(body, n);
    finish("response", NULL, 0);
  } else if (strstr(data, "timed out") || strstr(data, "timeout")) {
    finish("time-out", NULL, 0);
  } else {
    finish("error", data, strlen(data));
  }
  T.free_event_data(type, data);
}

/* Waits until `flag` is set or the deadline passes; returns whether it was set. */
static int wait_for(int* flag, const struct timespec* until) {
  pthread_mutex_lock(&mu);
  /* Both flags share `cv`, and wakeups can be spurious, so the flag is tested again after each
     one. `until` is an absolute CLOCK_REALTIME time, so waiting again does not extend it. */
  while (!*flag)
    if (pthread_cond_timedwait(&cv, &mu, until) != 0) break;
  int set = *flag;
  pthread_mutex_unlock(&mu);
  return set;
}

/* On Linux, writing 5 to clear_refs sets VmHWM back to the current RSS. The write is buffered and
   may fail only in fclose, so that result counts too. */
static int reset_peak(void) {
  FILE* f = fopen("/proc/self/clear_refs", "w");
  if (!f) return 0;
  int ok = fputs("5", f) >= 0;
  return fclose(f) == 0 && ok;
}

int main(int argc, char** argv) {
  const char* lib = arg_str(argc, argv, "lib", "libtessark.so");
  const char* which = arg_str(argc, argv, "case", "");
  const char* url = arg_str(argc, argv, "url", NULL);
  const char* reason = load(lib);
  if (reason || !url) {
    keep_first_error(first_error, sizeof first_error, reason ? reason : "no url", reason ? strlen(reason) : 6);
    printf("{\"ok\":false,\"first_error\":\"%s\"}\n", first_error);
    return 1;
  }
  expected_bytes = (uint64_t)arg_num(argc, argv, "bytes", 0);
  expected_lines = (uint64_t)arg_num(argc, argv, "events", 0);
  stall_ms = (long)arg_num(argc, argv, "stall_ms", 0);
  uint32_t timeout_ms = (uint32_t)arg_num(argc, argv, "timeout_ms", 0);
  double max_seconds = arg_num(argc, argv, "max_seconds", 60);
  bomb = strcmp(which, "bomb") == 0;
  /* The SSE cases ignore the bytes argument: 1000 events make 1008000 expected bytes. */
  if (strncmp(which, "sse", 3) == 0) expected_bytes = expected_lines * 1008;

  uint64_t client = T.client_create("{\"response_timeout_ms\":600000,\"max_concurrency\":4}");
  if (!client) {
    printf("{\"ok\":false,\"first_error\":\"tessark_http_client_create refused the configuration\"}\n");
    return 1;
  }
  /* Warm: the library, its runtimes and curl are in place before the baseline is read. */
  {
    const char* path = strchr(strstr(url, "://") ? strstr(url, "://") + 3 : url, '/');
    char warm[1024];
    snprintf(warm, sizeof warm, "%.*s/stream/5", (int)(path ? path - url : (long)strlen(url)), url);
    T.get(client, (tessark_slice){(const uint8_t*)warm, strlen(warm)}, NULL, 0, on_result, NULL);
    struct timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += 10;
    wait_for(&finished, &until);
    /* The warm-up went through finish() too. Left set, `finished` would end the wait for the
       measured request at once and make its finish() do nothing. */
    finished = 0;
    bytes = 0;
    first_error[0] = 0;
  }
  /* Comes after the warm-up, so that the warm-up's own peak is not counted as growth. */
  int resettable = reset_peak();
  long rss_before, hwm;
  read_rss(&rss_before, &hwm);
  tessark_slice url_slice = {(const uint8_t*)url, strlen(url)};
  tessark_slice get = {(const uint8_t*)"GET", 3}, none = {NULL, 0};
  char config[1200];
  uint64_t sse = 0;
  /* Set before the request starts, because the callbacks measure from it. */
  t0 = now_ns();
  if (strcmp(which, "execute-stream") == 0) {
    T.execute_stream(client, get, url_slice, none, none, NULL, 0, on_stream, NULL);
  } else if (strcmp(which, "sse-connect") == 0) {
    snprintf(config, sizeof config, "{\"url\":\"%s\",\"timeout_ms\":600000}", url);
    sse = T.sse_connect(config, on_sse, NULL);
  } else if (strcmp(which, "sse-stream") == 0) {
    /* `sse` stays 0 here, so main closes nothing and waits for the stream's own close event,
       reported as "ended". */
    T.sse_stream(1, get, url_slice, none, NULL, on_sse, NULL);
  } else if (bomb || strcmp(which, "get-large") == 0) {
    T.get(client, url_slice, NULL, timeout_ms, on_result, NULL);
  } else {
    /* Sets `finished` directly, so the wait below returns at once and the result line is still
       printed. */
    finish("error", "unknown case", 12);
  }
  struct timespec until;
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += (time_t)max_seconds;
  if (sse) {
    /* Closes only when all the data is in. Otherwise the deadline has passed already, and the wait
       for `finished` below, which shares it, returns without further delay. */
    if (wait_for(&all_data, &until)) {
      pthread_mutex_lock(&mu);
      closing = 1;
      pthread_mutex_unlock(&mu);
      T.sse_close(sse);
    }
  }
  int done = wait_for(&finished, &until);
  double ms_to_final = ms_since_start();
  long rss_end, hwm_end;
  read_rss(&rss_end, &hwm_end);
  if (!done) keep_first_error(first_error, sizeof first_error, "no final event in time", 22);
  /* For bomb any outcome but "error" will do, a time-out included, whatever the size; the other
     cases must also have received exactly the expected bytes. */
  int ok = done && strcmp(outcome, "error") != 0 && (bomb || bytes == expected_bytes);
  if (done && !ok && !first_error[0]) keep_first_error(first_error, sizeof first_error, "incomplete data", 15);
  printf("{\"client\":\"tessark-c\",\"case\":\"%s\",\"ok\":%s,\"outcome\":\"%s\",\"stall_ms\":%ld,\"bytes\":%llu,"
         "\"expected\":%llu,\"ms_to_last_data\":%.3f,\"ms_to_final\":%.3f,\"rss_before_kib\":%ld",
         which, ok ? "true" : "false", outcome, stall_ms, (unsigned long long)bytes, (unsigned long long)expected_bytes,
         ms_to_last_data, ms_to_final, rss_before);
  /* Without the reset VmHWM would include the warm-up, so the peak fields are left out. */
  if (resettable)
    printf(",\"rss_peak_kib\":%ld,\"peak_growth_kib\":%ld", hwm_end, hwm_end > rss_before ? hwm_end - rss_before : 0);
  if (first_error[0]) printf(",\"first_error\":\"%s\"", first_error);
  printf("}\n");
  fflush(stdout);
  if (!done) _exit(1); /* callbacks may still arrive; tear nothing down */
  if (sse) T.sse_destroy(sse);
  T.client_destroy(client);
  return 0;
}
