#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "http_client_probe.h"
#include "support/peers.h"

namespace tessark {
namespace {

using namespace client_test;
using testing::DnsServer;
using testing::FixtureServer;

// A client with a `dns` section resolves every host through its own resolver: names that only the
// host table or the configured server know reach the fixture, and answers are cached.
TEST(HttpClientDnsTest, OwnResolverServesTheTransport) {
  FixtureServer server;
  DnsServer dns({.records = {{"api.tessark.test", {"127.0.0.1"}}}});
  Runtime rt(2);

  HttpClientConfig config;
  DnsConfig d;
  d.nameservers = {dns.address()};
  d.host_mapping = {{"mapped.tessark.test", "127.0.0.1"}};
  config.dns = d;
  auto client = make_client(config, Admission::Direct, rt);
  const std::string port = std::to_string(server.port());

  auto mapped = run(rt, client, get("http://mapped.tessark.test:" + port + "/status/200"));
  ASSERT_TRUE(mapped.has_value()) << mapped.error().display();
  EXPECT_EQ(mapped->status, 200);
  EXPECT_EQ(dns.queries_for("mapped.tessark.test"), 0);

  for (int i = 0; i < 2; ++i) {
    auto served = run(rt, client, get("http://api.tessark.test:" + port + "/status/204"));
    ASSERT_TRUE(served.has_value()) << served.error().display();
    EXPECT_EQ(served->status, 204);
  }
  EXPECT_GE(dns.queries_for("api.tessark.test"), 1);
  const int after_two = dns.queries_for("api.tessark.test");

  auto unknown = run(rt, client, get("http://nowhere.tessark.test:" + port + "/status/200"));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().kind(), TessarkError::Kind::DnsError) << unknown.error().display();
  EXPECT_EQ(unknown.error().host(), "nowhere.tessark.test");
  // The resolver's own error stands in the cause chain.
  EXPECT_EQ(unknown.error().reason(),
            "error sending request: error trying to connect: dns error: "
            "DNS resolution failed for nowhere.tessark.test: Domain name not found");

  // Host names match in any letter case: the host table, the cache and the server alike.
  auto upper = run(rt, client, get("http://MAPPED.Tessark.test:" + port + "/status/200"));
  ASSERT_TRUE(upper.has_value()) << upper.error().display();
  ASSERT_TRUE(run(rt, client, get("http://API.tessark.TEST:" + port + "/status/200")).has_value());
  EXPECT_EQ(dns.queries_for("mapped.tessark.test") + dns.queries_for("MAPPED.Tessark.test"), 0);
  EXPECT_EQ(dns.queries_for("api.tessark.test"), after_two);
  EXPECT_EQ(dns.queries_for("API.tessark.TEST"), 0);

  // A network change empties the cache: the next request asks the server again.
  ASSERT_TRUE(client->network_changed().has_value());
  ASSERT_TRUE(run(rt, client, get("http://api.tessark.test:" + port + "/status/200")).has_value());
  EXPECT_GT(dns.queries_for("api.tessark.test"), after_two);
}

// The lookup counts as connecting: against a name server that never answers it ends at the connect
// time-out or at the request's deadline, whichever comes first, and is reported as that time-out
// (the name server's own query time-out is seconds longer).
TEST(HttpClientDnsTest, UnansweredLookupEndsAtTheFirstLimit) {
  DnsServer dns({.dead_zones = {"dead.tessark.test"}});
  Runtime rt(2);
  struct Case {
    const char* what;
    uint64_t connect_ms;
    uint64_t response_ms;
    std::optional<uint64_t> request_ms;
    TessarkError::Kind kind;
    uint64_t reported_ms;
  } cases[] = {
      {"connect time-out first", 400, 15000, std::nullopt, TessarkError::Kind::ConnectionTimeout, 400},
      {"client's deadline first", 15000, 400, std::nullopt, TessarkError::Kind::RequestTimeout, 400},
      {"request's own deadline first", 15000, 20000, 400, TessarkError::Kind::RequestTimeout, 400},
  };
  int n = 0;
  for (const Case& c : cases) {
    HttpClientConfig config;
    DnsConfig d;
    d.nameservers = {dns.address()};
    config.dns = d;
    config.connect_timeout_ms = c.connect_ms;
    config.response_timeout_ms = c.response_ms;
    auto client = make_client(config, Admission::Direct, rt);
    const std::string host = "h" + std::to_string(++n) + ".dead.tessark.test";
    const auto started = std::chrono::steady_clock::now();
    auto res = run(rt, client, get("http://" + host + ":9/", c.request_ms));
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(res.has_value()) << c.what;
    EXPECT_EQ(res.error().kind(), c.kind) << c.what << ": " << res.error().display();
    EXPECT_EQ(res.error().millis(), c.reported_ms) << c.what;
    EXPECT_LT(took, std::chrono::seconds(4)) << c.what;
    EXPECT_GE(dns.queries_for(host), 1) << c.what;
  }
}

TEST(HttpClientDnsTest, ResolverErrorsFailCreation) {
  struct Case {
    std::vector<std::string> nameservers;
    std::map<std::string, std::string> host_mapping;
    const char* display_prefix;
  } cases[] = {
      {{"10.0.0.1"}, {}, "invalid configuration: invalid nameserver '10.0.0.1': "},
      {{"127.0.0.1:53"}, {{"backend", "not-an-ip"}},
       "invalid configuration: dns.host_mapping: invalid IP 'not-an-ip' for host 'backend'"},
  };
  for (const Case& c : cases) {
    HttpClientConfig config;
    DnsConfig d;
    d.nameservers = c.nameservers;
    d.host_mapping = c.host_mapping;
    config.dns = d;
    auto made = HttpClient::create(config);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().display().rfind(c.display_prefix, 0), 0u) << made.error().display();
  }
}

}  // namespace
}  // namespace tessark
