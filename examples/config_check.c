/* Creates a client from a configuration text (docs/configuration.md) through the C interface and
 * says whether it was accepted. The C interface gives no reason for a refusal; the Node.js check,
 * node examples/config_check.js, prints it with line and column.
 *
 *   config_check '{"base_url": "https://api.example.com", "max_concurrency": 8}' */
#include <stdio.h>

#include "tessark.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s '<client configuration JSON>'\n", argv[0]);
    return 2;
  }
  uint64_t client = tessark_http_client_create(argv[1]);
  if (client == 0) {
    printf("refused (node examples/config_check.js prints the reason)\n");
    return 1;
  }
  char* state = tessark_http_circuit_breaker_state(client);
  printf("accepted: client %llu, circuit breaker %s (tessark %s)\n", (unsigned long long)client,
         state ? state : "?", TESSARK_VERSION_STRING);
  tessark_free_event_data(NULL, state);
  tessark_http_client_destroy(client);
  return 0;
}
