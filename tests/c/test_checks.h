/* What the C test programs share: failure counting checks, a sleep, byte slices of texts and a
 * number read out of a flat JSON text. */
#ifndef TESSARK_TEST_CHECKS_H
#define TESSARK_TEST_CHECKS_H

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "tessark.h"

static int failures = 0;

#define CHECK(cond)                                                            \
  do {                                                                         \
    if (!(cond)) {                                                             \
      fprintf(stderr, "%s:%d: CHECK failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                              \
    }                                                                          \
  } while (0)

#define CHECK_STR(actual, expected)                                                                         \
  do {                                                                                                      \
    const char* a_ = (actual);                                                                              \
    const char* e_ = (expected);                                                                            \
    if (a_ == NULL || strcmp(a_, e_) != 0) {                                                                \
      fprintf(stderr, "%s:%d: expected %s\n    got      %s\n", __FILE__, __LINE__, e_, a_ ? a_ : "(null)"); \
      ++failures;                                                                                           \
    }                                                                                                       \
  } while (0)

static inline void sleep_ms(long ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, NULL);
}

static inline tessark_slice S(const char* text) {
  tessark_slice s = {(const uint8_t*)text, text ? strlen(text) : 0};
  return s;
}
static const tessark_slice NONE = {NULL, 0};

static inline long json_int(const char* json, const char* key) {
  char pattern[128];
  snprintf(pattern, sizeof pattern, "\"%s\":", key);
  const char* at = json ? strstr(json, pattern) : NULL;
  return at ? strtol(at + strlen(pattern), NULL, 10) : -1;
}

#endif
