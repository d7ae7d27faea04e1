// Reads an HTTP client configuration given as the first argument and prints what the engine would use,
// or the reader's error text.
//   config_demo '{"base_url":"https://example.invalid","retry":{"backoff":"Exponential"}}'

#include <cstdio>
#include <string>

#include "core/http_client_config.h"
#include "core/json_writer.h"

using namespace tessark;

namespace {

// Parses a JSON client configuration and prints the resulting settings section by section on
// stdout. main does the parsing and calls dump only when it succeeded; otherwise it prints the
// error text. dump formats through the small helpers, which keep a missing value ("absent") apart
// from one that is present but empty. Keys, passwords and the bearer token are shown only as set
// or absent.
std::string text(const std::optional<std::string>& v) { return v ? json::quote(*v) : "absent"; }
// Tests presence, not content, so an empty string that is present still prints "(set)".
std::string secret(const std::optional<std::string>& v) { return v ? "(set)" : "absent"; }
const char* yes_no(bool b) { return b ? "true" : "false"; }

std::string list(const std::vector<std::string>& items) {
  std::string out = "[";
  // The separator goes before every item but the first: items a and b give ["a", "b"], and an
  // empty list gives [].
  for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + json::quote(items[i]);
  return out + "]";
}

// std::map iterates in key order, so the output doesn't follow the order of the input: b then a
// prints as {"a": "1", "b": "2"}.
std::string map(const std::map<std::string, std::string>& items) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : items) {
    out += (first ? "" : ", ") + json::quote(k) + ": " + json::quote(v);
    first = false;
  }
  return out + "}";
}

void dump(const HttpClientConfig& c) {
  // The temporary string behind c_str() lives until the end of the full statement, so the pointer
  // stays valid while printf runs. The calls below depend on the same rule; storing such a pointer
  // for later use would leave it dangling.
  std::printf("base_url: %s\n", json::quote(c.base_url).c_str());
  // printf does not convert its variadic arguments to match the format, so the cast gives %llu
  // exactly the type it expects.
  std::printf("connect_timeout_ms: %llu\n", static_cast<unsigned long long>(c.connect_timeout_ms));
  std::printf("response_timeout_ms: %llu\n", static_cast<unsigned long long>(c.response_timeout_ms));
  std::printf("pool: max_idle_per_host %zu, idle_timeout_secs %llu, keep_alive %s, keep_alive_interval_secs %llu\n",
              c.pool.max_idle_per_host, static_cast<unsigned long long>(c.pool.idle_timeout_secs),
              yes_no(c.pool.keep_alive), static_cast<unsigned long long>(c.pool.keep_alive_interval_secs));
  const TlsConfig& t = c.tls;
  std::printf("tls: reject_unauthorized %s\n", yes_no(t.reject_unauthorized));
  std::printf("  ca_cert_pem %s, ca_cert_path %s\n", t.ca_cert_pem ? "(set)" : "absent", text(t.ca_cert_path).c_str());
  std::printf("  client_cert_pem %s, client_cert_path %s\n", t.client_cert_pem ? "(set)" : "absent",
              text(t.client_cert_path).c_str());
  // Unlike the certificate paths above, the key's path is also reduced to set or absent.
  std::printf("  client_key_pem %s, client_key_path %s\n", secret(t.client_key_pem).c_str(),
              secret(t.client_key_path).c_str());
  // Only the size of the decoded identity is shown. Both arms of the conditional must be const
  // char*, hence the c_str() inside it.
  std::printf("  client_identity_pfx %s, client_identity_password %s\n",
              t.client_identity_pfx ? (std::to_string(t.client_identity_pfx->size()) + " bytes").c_str() : "absent",
              secret(t.client_identity_password).c_str());
  std::printf("  tls_sni_override %s\n", text(t.tls_sni_override).c_str());
  // Wrapping the name in std::string provides the terminated text that %s needs. The bound is
  // dereferenced only in the arm where it is present.
  std::printf("  min_tls_version %s, max_tls_version %s\n",
              t.min_tls_version ? std::string(to_string(*t.min_tls_version)).c_str() : "absent",
              t.max_tls_version ? std::string(to_string(*t.max_tls_version)).c_str() : "absent");
  // A pin list that is present but empty prints [], not "absent".
  std::printf("  pin_sha256 %s\n", t.pin_sha256 ? list(*t.pin_sha256).c_str() : "absent");
  // An optional section is dereferenced only after this test; retry, circuit_breaker, proxy and
  // redirect below follow the same pattern. A new optional section needs its own test too.
  if (c.dns) {
    const DnsConfig& d = *c.dns;
    std::printf("dns: mode %s, cache_size %llu, cache_ttl_secs %u, negative_ttl_secs %u, stale_ttl_secs %u\n",
                std::string(to_string(d.mode)).c_str(), static_cast<unsigned long long>(d.cache_size),
                d.cache_ttl_secs, d.negative_ttl_secs, d.stale_ttl_secs);
    std::printf("  stale_on_error %s, nameservers %s, host_mapping %s, fallback_to_default_nameservers %s\n",
                yes_no(d.stale_on_error), list(d.nameservers).c_str(), map(d.host_mapping).c_str(),
                yes_no(d.fallback_to_default_nameservers));
  } else {
    std::printf("dns: absent (operating system resolver)\n");
  }
  if (c.retry) {
    std::printf("retry: max_attempts %u, backoff %s, min_backoff_ms %llu, max_backoff_ms %llu, jitter %s\n",
                c.retry->max_attempts, std::string(to_string(c.retry->backoff)).c_str(),
                static_cast<unsigned long long>(c.retry->min_backoff_ms),
                static_cast<unsigned long long>(c.retry->max_backoff_ms), yes_no(c.retry->jitter));
  } else {
    std::printf("retry: absent\n");
  }
  if (c.circuit_breaker) {
    const auto& b = *c.circuit_breaker;
    std::printf("circuit_breaker: failure_threshold %u, success_threshold %u, reset_timeout_ms %llu, "
                "half_open_max_requests %u\n",
                b.failure_threshold, b.success_threshold, static_cast<unsigned long long>(b.reset_timeout_ms),
                b.half_open_max_requests);
  } else {
    std::printf("circuit_breaker: absent\n");
  }
  // Zero means unlimited here: 0 prints "0 (no limit)", while 8 prints just "8".
  std::printf("max_concurrency: %u%s\n", c.max_concurrency, c.max_concurrency == 0 ? " (no limit)" : "");
  std::printf("default_headers: %s\n", map(c.default_headers).c_str());
  std::printf("hostname_override: %s\n", text(c.hostname_override).c_str());
  if (c.proxy) {
    // A proxy URL can embed a user name and password, so only its presence is printed, as with
    // auth.
    std::printf("proxy: mode %s, url %s, auth %s, no_proxy %s\n", std::string(to_string(c.proxy->mode)).c_str(),
                c.proxy->url ? "(set)" : "absent", c.proxy->auth ? "(set)" : "absent",
                list(c.proxy->no_proxy).c_str());
  } else {
    std::printf("proxy: absent\n");
  }
  if (c.redirect) {
    std::printf("redirect: follow %s, max_redirects %u\n", yes_no(c.redirect->follow), c.redirect->max_redirects);
  } else {
    std::printf("redirect: absent\n");
  }
  std::printf("auth: %s\n", c.auth ? "(set)" : "absent");
  std::printf("bearer_token: %s\n", secret(c.bearer_token).c_str());
  std::printf("msgpack: %s\n", yes_no(c.msgpack));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s '<HttpClientConfig JSON>'\n", argv[0]);
    // Exit status 2 means a missing argument, 1 a refused configuration and 0 a printed one.
    return 2;
  }
  auto config = HttpClientConfig::from_json(argv[1]);
  if (!config) {
    // The error goes to stdout like the normal dump, so a caller has to tell the two apart by exit
    // status.
    std::printf("%s\n", config.error().c_str());
    return 1;
  }
  // Dereferencing is valid only because the failed case has already returned.
  dump(*config);
  return 0;
}
