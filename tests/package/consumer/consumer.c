/* A program built against an installed tessark: the header's version macros agree with each
 * other, and the library reads configurations and hands out texts. */
#include <stdio.h>
#include <string.h>

#include <tessark.h>

int main(void) {
  char version[32];
  snprintf(version, sizeof version, "%d.%d.%d", TESSARK_VERSION_MAJOR, TESSARK_VERSION_MINOR,
           TESSARK_VERSION_PATCH);
  if (strcmp(version, TESSARK_VERSION_STRING) != 0) {
    fprintf(stderr, "TESSARK_VERSION_STRING %s, parts %s\n", TESSARK_VERSION_STRING, version);
    return 1;
  }
  if (tessark_http_client_create("{\"pool\": {\"keep_alive\": 1}}") != 0) {
    fprintf(stderr, "an invalid configuration made a client\n");
    return 1;
  }
  uint64_t client = tessark_http_client_create("{\"base_url\": \"http://127.0.0.1:1\", \"maxConcurrency\": 4}");
  if (client == 0) {
    fprintf(stderr, "a valid configuration made no client\n");
    return 1;
  }
  char* metrics = tessark_http_metrics(client);
  if (metrics == NULL || strstr(metrics, "\"http_requests\":0") == NULL) {
    fprintf(stderr, "metrics: %s\n", metrics ? metrics : "NULL");
    return 1;
  }
  tessark_free_event_data(NULL, metrics);
  tessark_http_client_destroy(client);
  printf("tessark %s\n", TESSARK_VERSION_STRING);
  return 0;
}
