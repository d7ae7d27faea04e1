/* The floor: a plain single-threaded libcurl multi loop with `conc` transfers in flight, each body
 * collected into memory (with sink=1 only counted, as a stream's consumer would), each handle
 * re-added as soon as it completes (closed loop).
 *   curl_multi url=URL conc=N count=N warmup=N max_seconds=S expect=BYTES [ca=PEM] [marks=a,b] [sink=1]
 *              [accept_encoding=1]
 * HTTPS URLs run HTTP/2, every transfer multiplexed on one connection. accept_encoding=1 offers every
 * encoding curl can decode (CURLOPT_ACCEPT_ENCODING ""), as tessark's clients do. */
#include <curl/curl.h>

#include "bench_common.h"

/* Keeps up to `conc` easy handles running on one multi handle from a single thread and measures
   each transfer. main sets up the handles, calls phase once as an unrecorded warm-up and once with
   a histogram, then merges both results and prints them. Each slot is attached to its easy handle
   twice: as write data, so on_body can find it, and as private data, so phase can find it on
   completion. phase returns only when nothing is in flight, which lets the next call add the same
   handles again. */
typedef struct {
  CURL* easy;
  uint64_t t0;
  char* buf;
  /* len restarts at 0 for every transfer, while cap and the buffer carry over to the next one.
     With sink set, len still counts but buf stays NULL. */
  size_t len, cap;
} slot;

static int sink;

/* libcurl may call this many times per body. Returning anything other than size * n makes it fail
   the transfer. */
static size_t on_body(char* data, size_t size, size_t n, void* user) {
  slot* s = user;
  size_t add = size * n;
  if (sink) {
    s->len += add;
    return add;
  }
  if (s->len + add > s->cap) {
    /* Capacity doubles from 4096: a first chunk of 10000 bytes goes 4096, 8192, 16384. */
    size_t cap = s->cap ? s->cap : 4096;
    while (cap < s->len + add) cap *= 2;
    /* Kept in a separate variable so that on failure the slot still owns the old buffer, which
       main frees. */
    char* grown = realloc(s->buf, cap);
    if (!grown) return 0;
    s->buf = grown;
    s->cap = cap;
  }
  memcpy(s->buf + s->len, data, add);
  s->len += add;
  return add;
}

typedef struct {
  CURLM* multi;
  slot* slots;
  int conc;
  /* A negative value turns the body length check off. */
  long expect;
} loop;

/* Runs `count` requests; records into h (may be NULL) and r. */
static void phase(loop* L, uint64_t count, double max_seconds, histogram* h, run_result* r, const uint64_t* marks,
                  int mark_count) {
  /* The deadline only stops new requests from being issued. Transfers already in flight run to
     their end, so a phase can last longer than max_seconds. */
  uint64_t deadline = now_ns() + (uint64_t)(max_seconds * 1e9);
  uint64_t issued = 0, done = 0;
  int next_mark = 0, in_flight = 0;
  for (int i = 0; i < L->conc && issued < count; i++, issued++) {
    L->slots[i].len = 0;
    L->slots[i].t0 = now_ns();
    curl_multi_add_handle(L->multi, L->slots[i].easy);
    in_flight++;
  }
  while (in_flight > 0) {
    int running = 0;
    curl_multi_perform(L->multi, &running);
    CURLMsg* msg;
    int left;
    /* One perform call can finish several transfers, so the queue is emptied before polling again. */
    while ((msg = curl_multi_info_read(L->multi, &left))) {
      if (msg->msg != CURLMSG_DONE) continue;
      slot* s;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, (char**)&s);
      /* Taken before the checks below, so their cost stays out of the latency. */
      uint64_t t1 = now_ns();
      long status = 0;
      curl_easy_getinfo(s->easy, CURLINFO_RESPONSE_CODE, &status);
      if (msg->data.result != CURLE_OK || status != 200 || (L->expect >= 0 && (long)s->len != L->expect)) {
        r->errors++;
        char text[200];
        snprintf(text, sizeof text, "curl %d (%s), status %ld, %zu bytes", msg->data.result,
                 curl_easy_strerror(msg->data.result), status, s->len);
        keep_first_error(r->first_error, sizeof r->first_error, text, strlen(text));
      }
      /* Failed transfers are timed and counted in done as well. */
      if (h) hist_record(h, t1 - s->t0);
      done++;
      while (next_mark < mark_count && done >= marks[next_mark]) {
        r->marks[next_mark].at = marks[next_mark];
        read_rss(&r->marks[next_mark].rss, &r->marks[next_mark].hwm);
        r->mark_count = ++next_mark;
      }
      /* A handle must leave the multi before it can be added again. The removal also invalidates
         msg, so its result has to be read before this point. */
      curl_multi_remove_handle(L->multi, s->easy);
      in_flight--;
      if (issued < count && now_ns() < deadline) {
        issued++;
        s->len = 0;
        s->t0 = now_ns();
        curl_multi_add_handle(L->multi, s->easy);
        in_flight++;
      } else if (issued < count) {
        r->timed_out = 1;
      }
    }
    /* Skipped once nothing is in flight, as the wait could otherwise add up to 100 ms to the
       measured time. */
    if (in_flight > 0) curl_multi_poll(L->multi, NULL, 0, 100, NULL);
  }
  if (h) r->requests = done;
  /* A run cut short by its time bound still reports where it got to. */
  if (h && mark_count && next_mark < mark_count && r->mark_count < MAX_MARKS &&
      done > (r->mark_count ? r->marks[r->mark_count - 1].at : 0)) {
    /* With marks 1000,5000 and a stop after 3200 requests, the second entry is recorded at 3200. */
    r->marks[r->mark_count].at = done;
    read_rss(&r->marks[r->mark_count].rss, &r->marks[r->mark_count].hwm);
    r->mark_count++;
  }
}

int main(int argc, char** argv) {
  const char* url = arg_str(argc, argv, "url", NULL);
  if (!url) {
    fprintf(stderr, "usage: curl_multi url=URL conc=N count=N [warmup=N max_seconds=S expect=B ca=PEM marks=a,b sink=1 accept_encoding=1 client=NAME]\n");
    return 2;
  }
  int conc = (int)arg_num(argc, argv, "conc", 1);
  uint64_t count = (uint64_t)arg_num(argc, argv, "count", 1000);
  uint64_t warmup = (uint64_t)arg_num(argc, argv, "warmup", 100);
  double max_seconds = arg_num(argc, argv, "max_seconds", 30);
  const char* ca = arg_str(argc, argv, "ca", NULL);
  uint64_t marks[MAX_MARKS];
  int mark_count = parse_marks(arg_str(argc, argv, "marks", NULL), marks);
  int h2 = strncmp(url, "https:", 6) == 0;
  sink = arg_num(argc, argv, "sink", 0) != 0;
  int accept_encoding = arg_num(argc, argv, "accept_encoding", 0) != 0;
  if (conc < 1) conc = 1;

  curl_global_init(CURL_GLOBAL_DEFAULT);
  /* calloc matters here: on_body relies on buf being NULL and cap being 0 before the first body. */
  loop L = {curl_multi_init(), calloc((size_t)conc, sizeof(slot)), conc, (long)arg_num(argc, argv, "expect", -1)};
  curl_multi_setopt(L.multi, CURLMOPT_PIPELINING, (long)CURLPIPE_MULTIPLEX);
  curl_multi_setopt(L.multi, CURLMOPT_MAXCONNECTS, (long)conc);
  if (h2) {
    /* One connection per host forces all transfers to share it, so the stream limit is raised to
       conc. */
    curl_multi_setopt(L.multi, CURLMOPT_MAX_HOST_CONNECTIONS, 1L);
    curl_multi_setopt(L.multi, CURLMOPT_MAX_CONCURRENT_STREAMS, (long)conc);
  } else {
    curl_multi_setopt(L.multi, CURLMOPT_MAX_HOST_CONNECTIONS, (long)conc);
  }
  for (int i = 0; i < conc; i++) {
    CURL* e = curl_easy_init();
    L.slots[i].easy = e;
    curl_easy_setopt(e, CURLOPT_URL, url);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &L.slots[i]);
    curl_easy_setopt(e, CURLOPT_PRIVATE, (char*)&L.slots[i]);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_TIMEOUT, 60L);
    if (accept_encoding) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
    if (h2) {
      curl_easy_setopt(e, CURLOPT_HTTP_VERSION, (long)CURL_HTTP_VERSION_2TLS);
      /* Makes a transfer wait for a connection still being set up, to multiplex on it. */
      curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
      if (ca) curl_easy_setopt(e, CURLOPT_CAINFO, ca);
    } else {
      curl_easy_setopt(e, CURLOPT_HTTP_VERSION, (long)CURL_HTTP_VERSION_1_1);
    }
  }

  run_result r = {.client = arg_str(argc, argv, "client", sink ? "curl-stream" : h2 ? "curl-multi-h2" : "curl-multi")};
  long hwm;
  read_rss(&r.rss_idle, &hwm);
  run_result warm = {0};
  phase(&L, warmup, max_seconds, NULL, &warm, NULL, 0);
  static histogram h;
  double cpu0 = cpu_us();
  uint64_t t0 = now_ns();
  phase(&L, count, max_seconds, &h, &r, marks, mark_count);
  r.seconds = (double)(now_ns() - t0) / 1e9;
  r.cpu_us = cpu_us() - cpu0;
  r.errors += warm.errors;
  r.timed_out |= warm.timed_out;
  /* An error from the measured run takes precedence; the warm-up's text only fills an empty field. */
  if (!r.first_error[0] && warm.first_error[0]) memcpy(r.first_error, warm.first_error, sizeof r.first_error);
  print_result(&r, &h);

  for (int i = 0; i < conc; i++) {
    curl_easy_cleanup(L.slots[i].easy);
    free(L.slots[i].buf);
  }
  free(L.slots);
  curl_multi_cleanup(L.multi);
  curl_global_cleanup();
  return 0;
}
