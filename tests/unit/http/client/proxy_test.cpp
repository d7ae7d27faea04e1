/*
 * Sends real requests through local HTTP, squid and SOCKS5 proxies and checks which way they went,
 * who saw the credentials and how a refusal is reported. The fixture servers are shared by the
 * suite, while each test starts its own proxies, so their connection counts and logs begin empty.
 * The echo endpoint sends back the headers it received, and a Via header among them is the sign
 * that a proxy handled the request. The last test needs no network and checks the bypass rule on
 * its own.
 */
#include <gtest/gtest.h>

#include "core/json_writer.h"
#include "support/certs.h"
#include "support/fixture_server.h"
#include "support/socks5_server.h"
#include "support/squid_proxy.h"
#include "support/tiny_proxy.h"
#include "transport_test_support.h"

namespace tessark {
namespace {

using testing::FixtureMode;
using testing::FixtureServer;
using testing::ProxyCredentials;
using namespace transport_test;

// The credentials go inside the proxy object and the extra text after it, at the top level, so the
// extra text has to start with a comma. For a URL u, no credentials and an extra of ,"a":1 the
// result is {"proxy":{"url":"u"},"a":1}.
std::string proxy_config(const std::string& url, bool with_auth, const std::string& extra = "") {
  std::string auth = with_auth ? R"(,"auth":{"username":"puser","password":"pw"})" : "";
  return R"({"proxy":{"url":)" + json::quote(url) + auth + "}" + extra + "}";
}

class ProxyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new FixtureServer(FixtureMode::Http);
    tls_server_ = new FixtureServer(FixtureMode::Https);
  }
  static void TearDownTestSuite() {
    delete server_;
    delete tls_server_;
    server_ = tls_server_ = nullptr;
  }
  static inline FixtureServer* server_ = nullptr;
  static inline FixtureServer* tls_server_ = nullptr;
};

TEST_F(ProxyTest, HttpProxyWithAndWithoutCredentials) {
  testing::TinyProxy open_proxy;
  testing::TinyProxy guarded(ProxyCredentials{"puser", "pw"});

  auto via_open = Client(proxy_config(open_proxy.url(), false)).get(server_->url("/echo"));
  // The streamed message is evaluated only if the assertion fails, so reading the error here is
  // fine even though a successful result has none.
  ASSERT_TRUE(via_open.has_value()) << via_open.error().debug();
  EXPECT_FALSE(echo_values(via_open->body, "via").empty()) << via_open->body;
  EXPECT_GE(open_proxy.connections_to(server_->port()), 1);

  // Credentials go to the proxy on every hop, redirects included, and never to the server.
  Client with_auth(proxy_config(guarded.url(), true));
  // Two requests pass the guarded proxy, the redirect and its target, and both need the
  // credentials. The body is the echo of the second, so it shows what the server got after the
  // redirect.
  auto redirected = with_auth.get(server_->url("/redirect/302?to=/echo"));
  ASSERT_TRUE(redirected.has_value()) << redirected.error().debug();
  EXPECT_TRUE(echo_values(redirected->body, "proxy-authorization").empty());
  EXPECT_GE(guarded.connections_to(server_->port()), 2);

  auto refused = Client(proxy_config(guarded.url(), false)).get(server_->url("/echo"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), TessarkError::Kind::HttpError);
  EXPECT_EQ(refused.error().status(), 407);

  // HTTPS goes through a CONNECT tunnel.
  const std::string ca = json::quote(testing::Certs::get().ca_pem());
  // The tls section is a sibling of the proxy section, so it goes in as the extra text. Without
  // the test CA the client would have no reason to accept the fixture's certificate.
  auto tunnelled = Client(proxy_config(guarded.url(), true, R"(,"tls":{"ca_cert_pem":)" + ca + "}"))
                       .get(tls_server_->url("/echo"));
  ASSERT_TRUE(tunnelled.has_value()) << tunnelled.error().debug();
  // The port counted is that of the TLS server, which proves that the proxy opened the tunnel and
  // the client did not connect directly.
  EXPECT_GE(guarded.connections_to(tls_server_->port()), 1);
}

// squid refuses a tunnel without the right credentials with 407 and keeps the connection open:
// that is a connection failure, and its text says what the proxy answered.
TEST_F(ProxyTest, RefusedTunnelIsReportedWithTheProxysStatus) {
  testing::SquidProxy squid(ProxyCredentials{"puser", "pw"});
  const std::string tls = R"(,"tls":{"ca_cert_pem":)" + json::quote(testing::Certs::get().ca_pem()) + "}";
  // Takes the auth member as raw text, so that a case can leave it out or give wrong values, which
  // proxy_config can't express.
  auto through = [&](const std::string& auth) {
    return R"({"proxy":{"url":)" + json::quote(squid.url()) + auth + "}" + tls + "}";
  };
  const struct {
    const char* what;
    std::string auth;
  } refused[] = {
      {"no credentials", ""},
      {"wrong password", R"(,"auth":{"username":"puser","password":"wrong"})"},
      {"unknown user", R"(,"auth":{"username":"nobody","password":"pw"})"},
  };
  for (const auto& c : refused) {
    auto res = Client(through(c.auth)).get(tls_server_->url("/echo"));
    ASSERT_FALSE(res.has_value()) << c.what;
    EXPECT_EQ(res.error().kind(), TessarkError::Kind::ConnectionError) << c.what << ": " << res.error().display();
    EXPECT_EQ(res.error().host(), "127.0.0.1") << c.what;
    EXPECT_EQ(res.error().reason(),
              "error sending request: error trying to connect: proxy error: the proxy refused the tunnel (status 407)")
        << c.what;
  }
  // Each matching line adds one, as starts_with yields a bool. The three refused cases above must
  // each have left a denied CONNECT, so the refusal came from squid and not from a check in the
  // client.
  size_t denied = 0;
  for (const auto& line : squid.access_log(3)) denied += line.starts_with("TCP_DENIED/407 CONNECT ");
  EXPECT_EQ(denied, 3u);

  // The same squid now accepts the right credentials, so the failures above were about the
  // credentials and not about the proxy or the TLS setup.
  auto tunnelled = Client(through(R"(,"auth":{"username":"puser","password":"pw"})")).get(tls_server_->url("/echo"));
  ASSERT_TRUE(tunnelled.has_value()) << tunnelled.error().debug();
  EXPECT_EQ(tunnelled->status, 200);
  // Without a tunnel the proxy's answer is the response.
  auto plain = Client(through("")).get(server_->url("/echo"));
  // For a plain http URL the 407 arrives as an ordinary response and becomes an HttpError with its
  // status. For https there is no response from the target, so the same 407 has to be a
  // ConnectionError.
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error().kind(), TessarkError::Kind::HttpError);
  EXPECT_EQ(plain.error().status(), 407);
}

TEST_F(ProxyTest, Socks5ProxyResolvesTheNamesItself) {
  testing::Socks5Server open_socks;
  testing::Socks5Server guarded(ProxyCredentials{"puser", "pw"});
  // A hook that knows no name: the request can only work if the proxy resolves "localhost".
  auto resolver = std::make_shared<TableResolver>(std::map<std::string, std::string>{});

  auto res = Client(proxy_config(open_socks.url(), false), nullptr, resolver).get(server_->url_on("localhost", "/echo"));
  ASSERT_TRUE(res.has_value()) << res.error().debug();
  EXPECT_GE(open_socks.connections_to(server_->port()), 1);
  // The name went to the proxy unresolved: the client's own resolver was never asked, not even
  // with its answer ignored.
  EXPECT_TRUE(resolver->asked().empty());

  auto authed = Client(proxy_config(guarded.url(), true)).get(server_->url("/echo"));
  ASSERT_TRUE(authed.has_value()) << authed.error().debug();
  EXPECT_GE(guarded.connections_to(server_->port()), 1);

  // Only the failure is pinned here, not its kind.
  auto refused = Client(proxy_config(guarded.url(), false)).get(server_->url("/echo"));
  EXPECT_FALSE(refused.has_value());
}

TEST_F(ProxyTest, EnvironmentCountsOnlyWithoutAProxySection) {
  testing::TinyProxy proxy;
  const std::string proxy_url = proxy.url();
  const std::string port = std::to_string(server_->port());
  // Turns a map into a lookup that behaves like getenv, with null for an unset name. The map is
  // held by a shared pointer, so copies of the lookup share it and the returned character pointers
  // stay valid as long as one copy lives.
  auto env = [&](std::map<std::string, std::string> vars) {
    auto shared = std::make_shared<std::map<std::string, std::string>>(std::move(vars));
    return EnvironmentLookup([shared](const char* name) -> const char* {
      auto it = shared->find(name);
      return it == shared->end() ? nullptr : it->second.c_str();
    });
  };
  // The cases with an empty config show the environment at work. The last two have a proxy
  // section: mode "direct" wins over both its own URL and the variable, and a manual bypass list
  // applies to the section's proxy.
  struct Case {
    const char* what;
    std::string config;
    std::map<std::string, std::string> vars;
    bool proxied;
  } cases[] = {
      {"upper-case variable", "{}", {{"HTTP_PROXY", proxy_url}}, true},
      {"all_proxy", "{}", {{"all_proxy", proxy_url}}, true},
      {"only for https", "{}", {{"https_proxy", proxy_url}}, false},
      {"bypassed", "{}", {{"http_proxy", proxy_url}, {"NO_PROXY", "localhost"}}, false},
      {"direct section", R"({"proxy":{"mode":"direct","url":)" + json::quote(proxy_url) + "}}",
       {{"http_proxy", proxy_url}}, false},
      {"manual bypass list", R"({"proxy":{"url":)" + json::quote(proxy_url) + R"(,"no_proxy":["x.test","localhost"]}})",
       {}, false},
  };
  for (const auto& c : cases) {
    Client client(c.config, nullptr, nullptr, env(c.vars));
    // The host is given as localhost and not as an address, because the bypass lists in the cases
    // name it that way.
    auto res = client.get(server_->url_on("localhost", "/echo"));
    ASSERT_TRUE(res.has_value()) << c.what << ": " << res.error().debug();
    EXPECT_EQ(!echo_values(res->body, "via").empty(), c.proxied) << c.what;
  }
}

// An entry matches the host itself and names below it, with or without a leading dot, but only at
// a dot: a.test covers x.a.test and not xa.test. Letter case, spaces after commas and the brackets
// of an IPv6 host make no difference, "*" matches any host, and an empty list bypasses nothing.
TEST(ProxyBypass, MatchesHostsAndTheirSubdomains) {
  struct Case {
    const char* host;
    const char* list;
    bool bypass;
  } cases[] = {
      {"a.test", "a.test", true},       {"x.a.test", ".a.test", true}, {"x.a.test", "a.test", true},
      {"xa.test", "a.test", false},     {"A.TEST", "b.test, a.test", true}, {"anything", "*", true},
      {"[::1]", "::1", true},           {"a.test", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(host_bypasses_proxy(c.host, c.list), c.bypass) << c.host << " / " << c.list;
}

}  // namespace
}  // namespace tessark
