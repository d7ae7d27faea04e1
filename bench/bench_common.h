/* What the C benchmark clients share: key=value arguments, the latency histogram (the layout of
 * bench/histogram.js), clocks, RSS and CPU readings, and the one-line JSON result. */
#ifndef TESSARK_BENCH_COMMON_H
#define TESSARK_BENCH_COMMON_H

#include <dlfcn.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>

/* Opens the library at run time and fills each slot, so that a client builds, and says why it cannot
 * run, before the library exports what it needs. NULL, or why not. */
typedef struct {
  /* `slot` is the address of a function pointer variable, cast to void**, that receives what dlsym
     finds for `name`. */
  const char* name;
  void** slot;
} lib_symbol;

/* Stops at the first missing name, leaving the later slots as they were. The reason sits in a
   static buffer that a later failure overwrites. The library is not closed again, so the filled
   pointers stay valid. */
static inline const char* load_symbols(const char* lib, const lib_symbol* syms, size_t n) {
  static char reason[512];
  /* RTLD_NOW resolves the library's own function references here, so an unmet one fails with a
     reason now and not at some later call. */
  void* h = dlopen(lib, RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    snprintf(reason, sizeof reason, "cannot open %s: %s", lib, dlerror());
    return reason;
  }
  for (size_t i = 0; i < n; i++) {
    *syms[i].slot = dlsym(h, syms[i].name);
    if (!*syms[i].slot) {
      snprintf(reason, sizeof reason, "%s does not export %s", lib, syms[i].name);
      return reason;
    }
  }
  return NULL;
}

#define HIST_SUB 64
/* 128 exact buckets for 0..127, then 40 doublings of 64 buckets each: 2688 in all, reaching just
   under 2^47 ns. */
#define HIST_BUCKETS (2 * HIST_SUB + 40 * HIST_SUB)
#define MAX_MARKS 8

typedef struct {
  _Atomic uint64_t counts[HIST_BUCKETS];
  _Atomic uint64_t total;
} histogram;

/* Above 127 a bucket is at most 1/64 of its value wide. For 1000 the shift is 3, 1000 >> 3 is 125,
   and the index is 128 + 2 * 64 + 61 = 317. Larger values than the table covers land in the last
   bucket. */
static inline int hist_bucket(uint64_t v) {
  if (v < 2 * HIST_SUB) return (int)v;
  int shift = 63 - __builtin_clzll(v) - 6;
  int idx = 2 * HIST_SUB + (shift - 1) * HIST_SUB + (int)((v >> shift) - HIST_SUB);
  return idx < HIST_BUCKETS ? idx : HIST_BUCKETS - 1;
}

/* The inverse of hist_bucket, giving the middle of the bucket: 317 has shift 3 and starts at 125 *
   8 = 1000, so the result is 1004. */
static inline double hist_mid(int idx) {
  if (idx < 2 * HIST_SUB) return idx;
  int shift = (idx - 2 * HIST_SUB) / HIST_SUB + 1;
  double low = (double)(HIST_SUB + (idx - 2 * HIST_SUB) % HIST_SUB) * (double)(1ULL << shift);
  return low + (double)(1ULL << shift) / 2;
}

/* Relaxed order keeps the counts exact but promises a concurrent reader nothing about total and
   buckets agreeing; read quantiles once recording has stopped. */
static inline void hist_record(histogram* h, uint64_t ns) {
  atomic_fetch_add_explicit(&h->counts[hist_bucket(ns)], 1, memory_order_relaxed);
  atomic_fetch_add_explicit(&h->total, 1, memory_order_relaxed);
}

static inline double hist_quantile_ns(histogram* h, double q) {
  uint64_t total = atomic_load(&h->total);
  if (total == 0) return 0;
  /* Adding 0.999999 rounds the rank up: the median of 5 values is rank 3, of 4 values rank 2. */
  uint64_t rank = (uint64_t)(q * (double)total + 0.999999);
  if (rank < 1) rank = 1;
  uint64_t seen = 0;
  for (int i = 0; i < HIST_BUCKETS; i++) {
    seen += atomic_load(&h->counts[i]);
    if (seen >= rank) return hist_mid(i);
  }
  return hist_mid(HIST_BUCKETS - 1);
}

static inline uint64_t now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000000ULL + (uint64_t)ts.tv_nsec;
}

/* User plus system time of all threads in the process since it started; callers subtract two
   readings. */
static inline double cpu_us(void) {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return (double)(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e6 + (double)(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
}

/* VmRSS and VmHWM of this process, in KiB. */
static inline void read_rss(long* rss, long* hwm) {
  *rss = 0;
  *hwm = 0;
  FILE* f = fopen("/proc/self/status", "r");
  /* Both readings stay 0 when the file cannot be opened. */
  if (!f) return;
  char line[256];
  while (fgets(line, sizeof line, f)) {
    if (strncmp(line, "VmRSS:", 6) == 0) *rss = atol(line + 6);
    if (strncmp(line, "VmHWM:", 6) == 0) *hwm = atol(line + 6);
  }
  fclose(f);
}

/* Arguments are key=value words; a missing key gives the fallback. */
static inline const char* arg_str(int argc, char** argv, const char* key, const char* fallback) {
  size_t n = strlen(key);
  for (int i = 1; i < argc; i++)
    if (strncmp(argv[i], key, n) == 0 && argv[i][n] == '=') return argv[i] + n + 1;
  return fallback;
}

/* A key that is present but not numeric gives atof's 0, not the fallback. */
static inline double arg_num(int argc, char** argv, const char* key, double fallback) {
  const char* s = arg_str(argc, argv, key, NULL);
  return s ? atof(s) : fallback;
}

/* "marks=100000,1000000": request counts at which the RSS is read. */
static inline int parse_marks(const char* s, uint64_t* marks) {
  int n = 0;
  while (s && *s && n < MAX_MARKS) {
    /* strtoull moves `s` past the digits, so the loop goes on only after a comma. */
    marks[n++] = strtoull(s, (char**)&s, 10);
    if (*s == ',') s++;
    else break;
  }
  return n;
}

typedef struct {
  uint64_t at;
  long rss, hwm;
} rss_mark;

typedef struct {
  const char* client;
  uint64_t requests, errors;
  int timed_out;
  double seconds, cpu_us;
  long rss_idle;
  rss_mark marks[MAX_MARKS];
  int mark_count;
  char first_error[320];
} run_result;

/* The text of the string member `key`, or NULL; *len is its length (escapes not undone). */
static inline const char* json_member(const char* json, const char* key, size_t* len) {
  /* Matches only compact JSON, with no space around the colon, and takes the first such key at any
     depth. */
  char pattern[64];
  snprintf(pattern, sizeof pattern, "\"%s\":\"", key);
  const char* p = strstr(json, pattern);
  if (!p) return NULL;
  p += strlen(pattern);
  const char* q = p;
  while (*q && *q != '"') q += (*q == '\\' && q[1]) ? 2 : 1;
  *len = (size_t)(q - p);
  return p;
}

/* A non-empty `dst` means an error is already kept, so empty text is stored as "error". Quotes,
   backslashes and non-printable bytes become '?', which lets callers print the text inside JSON
   unescaped. It takes no lock; threads sharing `dst` must hold one. */
static inline void keep_first_error(char* dst, size_t cap, const char* text, size_t len) {
  if (dst[0]) return;
  size_t j = 0;
  for (size_t i = 0; i < len && j + 1 < cap; i++) {
    unsigned char c = (unsigned char)text[i];
    dst[j++] = (c < 0x20 || c > 0x7e || c == '"' || c == '\\') ? '?' : (char)c;
  }
  dst[j] = 0;
  if (!dst[0]) snprintf(dst, cap, "error");
}

static inline void print_result(run_result* r, histogram* h) {
  long rss, hwm;
  read_rss(&rss, &hwm);
  /* A run without a single request is not ok, even with no errors. The ratios below test their
     divisors, since inf or nan would break the JSON. */
  int ok = r->errors == 0 && r->requests > 0;
  printf("{\"client\":\"%s\",\"ok\":%s,\"requests\":%llu,\"errors\":%llu,\"timed_out\":%s,\"seconds\":%.6f,"
         "\"rps\":%.3f,\"p50_us\":%.3f,\"p99_us\":%.3f,\"cpu_us_per_req\":%.3f,\"rss_idle_kib\":%ld,"
         "\"rss_peak_kib\":%ld,\"rss_marks\":[",
         r->client, ok ? "true" : "false", (unsigned long long)r->requests, (unsigned long long)r->errors,
         r->timed_out ? "true" : "false", r->seconds, r->seconds > 0 ? (double)r->requests / r->seconds : 0.0,
         hist_quantile_ns(h, 0.5) / 1e3, hist_quantile_ns(h, 0.99) / 1e3,
         r->requests ? r->cpu_us / (double)r->requests : 0.0, r->rss_idle, hwm);
  for (int i = 0; i < r->mark_count; i++)
    printf("%s{\"at\":%llu,\"rss\":%ld,\"hwm\":%ld}", i ? "," : "", (unsigned long long)r->marks[i].at,
           r->marks[i].rss, r->marks[i].hwm);
  printf("]");
  if (r->first_error[0]) printf(",\"first_error\":\"%s\"", r->first_error);
  printf("}\n");
  fflush(stdout);
}

#endif
