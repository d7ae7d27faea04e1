/* A native program using tessark: one client, a GET and a POST against a local server, the
 * results printed as they arrive, then the client's metrics.
 *
 *   c_demo http://127.0.0.1:8080        (scripts/demo starts a server and runs this) */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tessark.h"

/* Results arrive on the library's worker threads; the main thread waits for them here. */
static pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t arrived = PTHREAD_COND_INITIALIZER;
static int pending = 0;

static int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  return c == '+' ? 62 : c == '/' ? 63 : -1;
}

/* Prints the "body_base64" member of a result decoded (the demo's server answers with text). */
static void print_body(const char* data) {
  const char* at = strstr(data, "\"body_base64\":\"");
  if (at == NULL) return;
  printf("    body: ");
  unsigned acc = 0;
  int bits = 0;
  for (at += 15; *at != '"' && *at != '='; ++at) {
    acc = (acc << 6) | (unsigned)base64_value(*at);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      putchar((int)((acc >> bits) & 0xFF));
    }
  }
  putchar('\n');
}

static void on_event(char* event_type, char* data, size_t data_len, void* user_data) {
  pthread_mutex_lock(&mutex);
  printf("%s [%s] %.*s\n", (const char*)user_data, event_type, (int)data_len, data);
  print_body(data);
  fflush(stdout);
  tessark_free_event_data(event_type, data);
  --pending;
  pthread_cond_signal(&arrived);
  pthread_mutex_unlock(&mutex);
}

static tessark_slice text(const char* s) {
  tessark_slice slice = {(const uint8_t*)s, s ? strlen(s) : 0};
  return slice;
}

int main(int argc, char** argv) {
  const char* base_url = argc > 1 ? argv[1] : "http://127.0.0.1:8080";
  char config[512];
  snprintf(config, sizeof config,
           "{\"base_url\":\"%s\",\"connect_timeout_ms\":2000,\"response_timeout_ms\":5000,"
           "\"default_headers\":{\"user-agent\":\"tessark-c-demo\"}}",
           base_url);
  uint64_t client = tessark_http_client_create(config);
  if (client == 0) {
    fprintf(stderr, "could not create a client for %s\n", base_url);
    return 1;
  }
  printf("client %llu for %s\n", (unsigned long long)client, base_url);

  pending = 3;
  tessark_http_get(client, text("/echo?greeting=hello"), "{\"accept\":\"application/json\"}", 0, on_event,
                   "GET /echo");
  const char* body = "{\"name\":\"tessark\",\"kind\":\"demo\"}";
  tessark_http_post(client, text("/echo"), text(body), text("application/json"), NULL, 0, on_event, "POST /echo");
  tessark_http_get(client, text("/status/404?body=not%20here"), NULL, 0, on_event, "GET /status/404");

  pthread_mutex_lock(&mutex);
  while (pending > 0) pthread_cond_wait(&arrived, &mutex);
  pthread_mutex_unlock(&mutex);

  char* metrics = tessark_http_metrics(client);
  printf("metrics %s\n", metrics);
  tessark_free_event_data(NULL, metrics);
  tessark_http_client_destroy(client);
  return 0;
}
