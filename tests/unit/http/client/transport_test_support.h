#pragma once

// Small helpers shared by the transport tests: run a task to its end, build a transport from a JSON
// configuration, send through it, and read what the fixture's /echo saw.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <asio.hpp>

#include "core/base64.h"
#include "core/http_client_config.h"
#include "dns/dns_resolver.h"
#include "http/client/retrying_transport.h"
#include "http/client/send_request.h"

namespace tessark::transport_test {

template <class T>
T run(asio::awaitable<T> task) {
  asio::io_context io;
  auto f = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return f.get();
}

inline std::shared_ptr<const HttpClientConfig> config(const std::string& json) {
  auto c = HttpClientConfig::from_json(json);
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error());
  return std::make_shared<const HttpClientConfig>(c ? *c : HttpClientConfig{});
}

// No proxy variables, whatever the test process has.
inline const EnvironmentLookup& no_environment() {
  static const EnvironmentLookup lookup = [](const char*) -> const char* { return nullptr; };
  return lookup;
}

inline RetryingTransport transport(const HttpClientConfig& c, std::shared_ptr<RetryCounter> counter = nullptr,
                                   std::shared_ptr<DnsResolver> resolver = nullptr,
                                   const EnvironmentLookup& env = no_environment()) {
  auto t = build_transport_client(c, counter ? counter : std::make_shared<RetryCounter>(0), std::move(resolver), env);
  EXPECT_TRUE(t.has_value()) << (t ? "" : t.error().debug());
  return t ? *t : RetryingTransport{};
}

inline HttpRequest request(std::string url, HttpMethod method = HttpMethod::Get) {
  HttpRequest r;
  r.url = std::move(url);
  r.method = method;
  return r;
}

// A client built from `json` and one request through it.
struct Client {
  std::shared_ptr<const HttpClientConfig> cfg;
  RetryingTransport transport;
  explicit Client(const std::string& json, std::shared_ptr<RetryCounter> counter = nullptr,
                  std::shared_ptr<DnsResolver> resolver = nullptr, const EnvironmentLookup& env = no_environment())
      : cfg(config(json)), transport(transport_test::transport(*cfg, std::move(counter), std::move(resolver), env)) {}
  Result<HttpResponse> send(HttpRequest r) const { return run(send_request(transport, cfg, std::move(r))); }
  Result<HttpResponse> get(std::string url) const { return send(request(std::move(url))); }
};

// The value of a top-level string member of a flat JSON text ("" when absent).
inline std::string json_string(const std::string& json, const std::string& name) {
  auto key = "\"" + name + "\":\"";
  auto at = json.find(key);
  if (at == std::string::npos) return {};
  auto start = at + key.size();
  return json.substr(start, json.find('"', start) - start);
}

// The header pairs an /echo answer lists, in arrival order, names in lower case.
inline std::vector<std::pair<std::string, std::string>> echo_headers(const std::string& json) {
  std::vector<std::pair<std::string, std::string>> out;
  auto at = json.find("\"headers\":[");
  if (at == std::string::npos) return out;
  size_t i = at + 11;
  auto read_string = [&](std::string& s) {
    i = json.find('"', i) + 1;
    while (json[i] != '"') {
      if (json[i] == '\\') ++i;
      s.push_back(json[i++]);
    }
    ++i;
  };
  while (json[i] == '[' || json[i] == ',') {
    if (json[i] == ',') ++i;
    if (json[i] != '[') break;
    std::string name, value;
    read_string(name);
    read_string(value);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.emplace_back(std::move(name), std::move(value));
    i = json.find(']', i) + 1;
  }
  return out;
}

inline std::vector<std::string> echo_values(const std::string& json, const std::string& lower_name) {
  std::vector<std::string> out;
  for (auto& [n, v] : echo_headers(json))
    if (n == lower_name) out.push_back(v);
  return out;
}

inline std::string echo_body(const std::string& json) {
  return base64::decode(json_string(json, "body")).value_or("<bad base64>");
}

// A name-lookup hook over a fixed table; every other name fails as DnsError.
class TableResolver : public DnsResolver {
 public:
  explicit TableResolver(std::map<std::string, std::string> table) : table_(std::move(table)) {}
  asio::awaitable<Result<std::vector<asio::ip::address>>> resolve(std::string host) override {
    {
      std::lock_guard lk(mu_);
      asked_.push_back(host);
    }
    auto it = table_.find(host);
    if (it == table_.end()) co_return fail(TessarkError::dns_error(host, "no record found for the name"));
    co_return std::vector<asio::ip::address>{asio::ip::make_address(it->second)};
  }
  void reset() override {}
  std::vector<std::string> asked() const {
    std::lock_guard lk(mu_);
    return asked_;
  }

 private:
  std::map<std::string, std::string> table_;
  mutable std::mutex mu_;
  std::vector<std::string> asked_;
};

}  // namespace tessark::transport_test
