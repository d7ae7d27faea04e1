/* The SSE fan-out suite on tessark's C face, in a process of its own:
 *   c_fanout lib=libtessark.so url=URL conns=N broadcasts=K [max_seconds=S client=NAME]
 * Opens one tessark_sse_connect, waits for its first event, then opens the other N-1 and waits until
 * every connection has an event the server sent to all N; then takes the next K broadcasts. Every
 * connection must receive every broadcast, in order. Prints one JSON line: threads, descriptors and
 * RSS with one connection and with N, threads and descriptors once all are closed, and the delay from
 * the server's write to the last of the N callbacks of each broadcast (p50, p99; bench/fanout_peer.js
 * puts its CLOCK_MONOTONIC time in each event). */
#define _GNU_SOURCE
#include <dirent.h>
#include <pthread.h>
#include <unistd.h>

#include "bench_common.h"
#include "tessark.h"

static struct {
  __typeof__(tessark_sse_connect)* connect;
  __typeof__(tessark_sse_close)* close;
  __typeof__(tessark_sse_destroy)* destroy;
  __typeof__(tessark_free_event_data)* free_event_data;
} T;

static const char* load(const char* lib) {
  const lib_symbol syms[] = {{"tessark_sse_connect", (void**)&T.connect},
                              {"tessark_sse_close", (void**)&T.close},
                              {"tessark_sse_destroy", (void**)&T.destroy},
                              {"tessark_free_event_data", (void**)&T.free_event_data}};
  return load_symbols(lib, syms, sizeof syms / sizeof syms[0]);
}

/* Broadcasts are kept by seq - base, where base is the first seq the first connection saw. */
#define SLOTS 65536
typedef struct {
  _Atomic uint32_t received;
  _Atomic uint64_t last_ns; /* the latest delay of the callbacks so far */
} broadcast;
static broadcast slots[SLOTS];
static _Atomic uint64_t base, max_seq;
static _Atomic uint64_t window_from = UINT64_MAX, window_to = UINT64_MAX;

typedef struct {
  int index;
  uint64_t last_seq; /* one connection's events come one at a time, in order */
  int full;          /* has seen a broadcast to every connection */
} conn;

static int conns;
static _Atomic int full_count, closed_count;
static _Atomic uint64_t errors;
static histogram each_hist;
static pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
static char first_error[320];
static uint64_t writes_us[SLOTS];
static _Atomic uint32_t write_count;

static void note_error(const char* text) {
  atomic_fetch_add(&errors, 1);
  pthread_mutex_lock(&mu);
  keep_first_error(first_error, sizeof first_error, text, strlen(text));
  pthread_mutex_unlock(&mu);
}

static void on_event(uint64_t seq, uint64_t t, uint64_t n, uint64_t w, conn* c) {
  uint64_t now = now_ns();
  uint64_t delay = now > t ? now - t : 0;
  if (c->last_seq && seq != c->last_seq + 1) {
    char text[120];
    snprintf(text, sizeof text, "connection %d got broadcast %llu after %llu", c->index, (unsigned long long)seq,
             (unsigned long long)c->last_seq);
    note_error(text);
  }
  c->last_seq = seq;
  uint64_t b = atomic_load(&base);
  if (!b) {
    uint64_t zero = 0;
    atomic_compare_exchange_strong(&base, &zero, seq);
    b = atomic_load(&base);
  }
  uint64_t seen = atomic_load(&max_seq);
  while (seq > seen && !atomic_compare_exchange_weak(&max_seq, &seen, seq)) {
  }
  if (seq >= b && seq - b < SLOTS) {
    broadcast* s = &slots[seq - b];
    uint64_t last = atomic_load(&s->last_ns);
    while (delay > last && !atomic_compare_exchange_weak(&s->last_ns, &last, delay)) {
    }
    atomic_fetch_add(&s->received, 1);
  }
  if (seq >= atomic_load(&window_from) && seq <= atomic_load(&window_to)) {
    hist_record(&each_hist, delay);
    if (c->index == 0) writes_us[atomic_fetch_add(&write_count, 1) % SLOTS] = w;
  }
  if (!c->full && n >= (uint64_t)conns) {
    c->full = 1;
    atomic_fetch_add(&full_count, 1);
  }
}

static void on_sse(char* type, char* data, size_t len, void* user_data) {
  (void)len;
  conn* c = user_data;
  size_t kn = 0, n = 0;
  const char* kind = data ? json_member(data, "type", &kn) : NULL;
  const char* text = data ? json_member(data, "data", &n) : NULL;
  if (kind && kn == 4 && strncmp(kind, "data", 4) == 0 && text) {
    unsigned long long seq, t, to, w;
    if (n > 6 && sscanf(text + 6, "%llu %llu %llu %llu", &seq, &t, &to, &w) == 4)
      on_event(seq, t, to, w, c);
    else
      note_error("an event the peer does not send");
  } else if (kind && kn == 5 && strncmp(kind, "close", 5) == 0) {
    atomic_fetch_add(&closed_count, 1);
  } else if (kind && kn == 5 && strncmp(kind, "error", 5) == 0) {
    note_error(data);
  }
  T.free_event_data(type, data);
}

static int count_dir(const char* path) {
  DIR* d = opendir(path);
  if (!d) return -1;
  int n = 0;
  struct dirent* e;
  while ((e = readdir(d)))
    if (e->d_name[0] != '.') n++;
  closedir(d);
  return n - (strcmp(path, "/proc/self/fd") == 0); /* the one opendir holds */
}

static int threads(void) { return count_dir("/proc/self/task"); }
static int fds(void) { return count_dir("/proc/self/fd"); }

static void sleep_ms(long ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, NULL);
}

/* Polls `done` every 10 ms until it holds or `deadline` (now_ns) passes. */
static int wait_until(int (*done)(void), uint64_t deadline) {
  while (!done()) {
    if (now_ns() > deadline) return 0;
    sleep_ms(10);
  }
  return 1;
}

static int first_seen(void) { return atomic_load(&base) != 0; }
static int all_full(void) { return atomic_load(&full_count) >= conns || atomic_load(&errors) > 0; }
static int all_closed(void) { return atomic_load(&closed_count) >= conns; }
static uint64_t last_wanted;
static int window_in(void) {
  return atomic_load(&slots[last_wanted - atomic_load(&base)].received) >= (uint32_t)conns || atomic_load(&errors) > 0;
}

static int cmp_u64(const void* a, const void* b) {
  uint64_t x = *(const uint64_t*)a, y = *(const uint64_t*)b;
  return x < y ? -1 : x > y;
}

static double quantile_ms(const uint64_t* sorted, size_t n, double q) {
  if (!n) return -1;
  size_t rank = (size_t)(q * (double)n + 0.999999);
  if (rank < 1) rank = 1;
  return (double)sorted[rank - 1] / 1e6;
}

int main(int argc, char** argv) {
  const char* lib = arg_str(argc, argv, "lib", "libtessark.so");
  const char* url = arg_str(argc, argv, "url", NULL);
  const char* client = arg_str(argc, argv, "client", "tessark-c");
  conns = (int)arg_num(argc, argv, "conns", 1000);
  uint64_t wanted = (uint64_t)arg_num(argc, argv, "broadcasts", 100);
  double max_seconds = arg_num(argc, argv, "max_seconds", 60);
  if (conns < 2) conns = 2;
  if (wanted < 1) wanted = 1;
  const char* reason = load(lib);
  if (reason || !url) {
    keep_first_error(first_error, sizeof first_error, reason ? reason : "no url", reason ? strlen(reason) : 6);
    printf("{\"ok\":false,\"first_error\":\"%s\"}\n", first_error);
    return 1;
  }
  /* Every connection holds a socket (and, on a driver with a thread per connection, more). */
  struct rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  conn* all = calloc((size_t)conns, sizeof(conn));
  uint64_t* handles = calloc((size_t)conns, sizeof(uint64_t));
  char config[1200];
  snprintf(config, sizeof config, "{\"url\":\"%s\",\"timeout_ms\":86400000}", url);
  uint64_t deadline = now_ns() + (uint64_t)(max_seconds * 1e9);

  int threads_before = threads(), fds_before = fds();
  all[0].index = 0;
  handles[0] = T.connect(config, on_sse, &all[0]);
  if (!handles[0] || !wait_until(first_seen, deadline)) note_error("the first connection got no event");
  /* One more broadcast: whatever the first connection started has settled. */
  uint64_t settle = atomic_load(&max_seq) + 1;
  while (!atomic_load(&errors) && atomic_load(&max_seq) < settle && now_ns() < deadline) sleep_ms(10);
  long rss_one, hwm;
  read_rss(&rss_one, &hwm);
  int threads_one = threads(), fds_one = fds();

  uint64_t t_open = now_ns();
  for (int i = 1; i < conns && !atomic_load(&errors); i++) {
    all[i].index = i;
    handles[i] = T.connect(config, on_sse, &all[i]);
    if (!handles[i]) note_error("tessark_sse_connect returned 0");
  }
  if (!atomic_load(&errors) && !wait_until(all_full, deadline)) note_error("not every connection got a broadcast to all");
  double open_seconds = (double)(now_ns() - t_open) / 1e9;

  uint64_t from = atomic_load(&max_seq) + 2;
  atomic_store(&window_from, from);
  atomic_store(&window_to, from + wanted - 1);
  last_wanted = from + wanted - 1;
  if (last_wanted - atomic_load(&base) >= SLOTS) note_error("too many broadcasts for the slots");
  uint64_t window_deadline = now_ns() + (uint64_t)(((double)wanted * 0.1 + 30) * 1e9);
  if (!atomic_load(&errors) && !wait_until(window_in, window_deadline))
    note_error("a broadcast did not reach every connection in time");
  long rss_all;
  read_rss(&rss_all, &hwm);
  int threads_all = threads(), fds_all = fds();

  for (int i = 0; i < conns; i++)
    if (handles[i]) T.close(handles[i]);
  int closed = wait_until(all_closed, now_ns() + 30000000000ULL);
  if (!closed) note_error("not every connection reported close");
  for (int i = 0; i < conns; i++)
    if (handles[i]) T.destroy(handles[i]);
  /* Threads and descriptors may go a little after the last close: read until they stop falling. */
  int threads_closed = threads(), fds_closed = fds();
  for (int i = 0; i < 50; i++) {
    sleep_ms(100);
    int t = threads(), f = fds();
    if (t == threads_closed && f == fds_closed && i >= 4) break;
    threads_closed = t;
    fds_closed = f;
  }

  size_t got = 0;
  uint64_t* last = calloc(wanted, sizeof(uint64_t));
  if (!atomic_load(&errors))
    for (uint64_t s = from; s <= last_wanted; s++) {
      broadcast* b = &slots[s - atomic_load(&base)];
      if (atomic_load(&b->received) == (uint32_t)conns) last[got++] = atomic_load(&b->last_ns);
    }
  qsort(last, got, sizeof(uint64_t), cmp_u64);
  uint32_t nw = atomic_load(&write_count);
  if (nw > SLOTS) nw = SLOTS;
  qsort(writes_us, nw, sizeof(uint64_t), cmp_u64);
  int ok = !atomic_load(&errors) && got == wanted;
  if (!ok && !first_error[0]) keep_first_error(first_error, sizeof first_error, "broadcasts missing", 18);
  printf("{\"client\":\"%s\",\"ok\":%s,\"connections\":%d,\"broadcasts\":%zu,\"open_seconds\":%.3f,"
         "\"threads_before\":%d,\"threads_one\":%d,\"threads_all\":%d,\"threads_closed\":%d,"
         "\"fds_before\":%d,\"fds_one\":%d,\"fds_all\":%d,\"fds_closed\":%d,\"rss_one_kib\":%ld,\"rss_all_kib\":%ld,"
         "\"last_p50_ms\":%.3f,\"last_p99_ms\":%.3f,\"each_p50_ms\":%.3f,\"each_p99_ms\":%.3f,\"server_write_ms\":%.3f",
         client, ok ? "true" : "false", conns, got, open_seconds, threads_before, threads_one, threads_all,
         threads_closed, fds_before, fds_one, fds_all, fds_closed, rss_one, rss_all, quantile_ms(last, got, 0.5),
         quantile_ms(last, got, 0.99), hist_quantile_ns(&each_hist, 0.5) / 1e6, hist_quantile_ns(&each_hist, 0.99) / 1e6,
         nw ? (double)writes_us[nw / 2] / 1e3 : -1.0);
  if (first_error[0]) printf(",\"first_error\":\"%s\"", first_error);
  printf("}\n");
  fflush(stdout);
  if (!closed) _exit(1); /* callbacks may still arrive into the connections */
  free(last);
  free(all);
  free(handles);
  return 0;
}
