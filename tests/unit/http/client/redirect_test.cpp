/*
 * Checks how redirects are followed: how many, to which URLs, with which method and body, and what
 * happens to credentials when the origin changes. The tests with a server ask it for a redirect
 * whose target echoes the request, so the final response shows what was sent after the hop. Two
 * servers on the same address but different ports stand for two origins. The last test calls the
 * URL rules directly, without sending anything.
 */
#include "http/transport/redirect_policy.h"

#include <gtest/gtest.h>

#include "support/fixture_server.h"
#include "transport_test_support.h"

namespace tessark {
namespace {

using testing::FixtureMode;
using testing::FixtureServer;
using namespace transport_test;

// curl allocates the escaped text, so it is copied into a string first and then released with
// curl_free, not with free or delete.
std::string escape(const std::string& s) {
  char* e = curl_easy_escape(nullptr, s.data(), static_cast<int>(s.size()));
  std::string out(e);
  curl_free(e);
  return out;
}

class RedirectTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new FixtureServer(FixtureMode::Http);
    other_ = new FixtureServer(FixtureMode::Http);
  }
  static void TearDownTestSuite() {
    delete server_;
    delete other_;
    server_ = other_ = nullptr;
  }
  static inline FixtureServer* server_ = nullptr;
  static inline FixtureServer* other_ = nullptr;
};

// Without a redirect section ten hops are allowed and the eleventh fails. A limit of zero with
// following on turns the first redirect into an error, while following off hands the 3xx back as a
// normal response and makes the limit irrelevant. A target that is not http or https fails too.
TEST_F(RedirectTest, FollowsAsFarAsThePolicyAllows) {
  struct Case {
    const char* redirect;  // the section, or "" for none
    std::string path;
    int status;  // 0: fails as a transport error
  } cases[] = {
      {"", "/redirect-chain/10", 200},
      {"", "/redirect-chain/11", 0},
      {R"(,"redirect":{"max_redirects":2})", "/redirect-chain/2", 200},
      {R"(,"redirect":{"max_redirects":2})", "/redirect-chain/3?code=307", 0},
      {R"(,"redirect":{"max_redirects":0})", "/redirect-chain/1", 0},
      {R"(,"redirect":{"follow":false,"max_redirects":0})", "/redirect/302", 302},
      {R"(,"redirect":{"follow":false})", "/redirect-chain/1?code=308", 308},
      {"", "/redirect/302?to=ftp%3A%2F%2F127.0.0.1%2Fx", 0},
      {"", "/redirect/300", 300},  // not a redirect to follow
  };
  for (const auto& c : cases) {
    // The section text is spliced in after base_url, so it brings its own leading comma.
    Client client("{\"base_url\":\"" + server_->origin() + "\"" + c.redirect + "}");
    auto res = client.get(c.path);
    // A refused redirect gives no response to look at, so the loop goes on to the next case here.
    if (c.status == 0) {
      ASSERT_FALSE(res.has_value()) << c.redirect << c.path;
      EXPECT_EQ(res.error().kind(), TessarkError::Kind::TransportError) << c.path << ": " << res.error().debug();
      continue;
    }
    ASSERT_TRUE(res.has_value()) << c.redirect << c.path << ": " << res.error().debug();
    EXPECT_EQ(res->status, c.status) << c.redirect << c.path;
  }
}

TEST_F(RedirectTest, TooManyRedirectsIsNotRetried) {
  server_->reset();
  Client client(R"({"redirect":{"max_redirects":1},"retry":{"max_attempts":2,"min_backoff_ms":1}})");
  auto res = client.get(server_->url("/redirect-chain/3"));
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().kind(), TessarkError::Kind::TransportError) << res.error().debug();
  EXPECT_NE(res.error().text().find("too many redirects"), std::string::npos) << res.error().text();
  // One request for the URL and one for the single redirect allowed. Had the two configured
  // retries applied, there would have been three rounds of two, six requests.
  EXPECT_EQ(server_->stats().requests, 2);
}

// 301 and 302 turn a POST into a GET but leave PUT and DELETE as they are, 303 turns both POST and
// PUT into GET, and 307 and 308 keep everything. A change to GET also drops the body.
TEST_F(RedirectTest, MethodAndBodyFollowTheStatus) {
  struct Case {
    int status;
    HttpMethod method;
    const char* method_after;
    bool keeps_body;
  } cases[] = {
      {301, HttpMethod::Post, "GET", false}, {302, HttpMethod::Post, "GET", false},
      {303, HttpMethod::Post, "GET", false}, {303, HttpMethod::Put, "GET", false},
      {307, HttpMethod::Post, "POST", true}, {308, HttpMethod::Post, "POST", true},
      {301, HttpMethod::Put, "PUT", true},   {302, HttpMethod::Delete, "DELETE", true},
  };
  Client client("{}");
  for (const auto& c : cases) {
    auto r = request(server_->url("/redirect/" + std::to_string(c.status)), c.method);
    r.body = "payload";
    r.content_type = "text/plain";
    auto res = client.send(std::move(r));
    ASSERT_TRUE(res.has_value()) << c.status << ": " << res.error().debug();
    EXPECT_EQ(json_string(res->body, "method"), c.method_after) << c.status;
    EXPECT_EQ(echo_body(res->body), c.keeps_body ? "payload" : "") << c.status;
    // The content type has to go together with the body, or the GET would describe content it does
    // not carry.
    EXPECT_EQ(echo_values(res->body, "content-type").size(), c.keeps_body ? 1u : 0u) << c.status;
  }
}

TEST_F(RedirectTest, RelativeLocationIsResolvedAgainstTheCurrentUrl) {
  Client client("{}");
  // The location decodes to ../echo?x=1. Resolved against /redirect/302 it climbs out of
  // /redirect/ and gives /echo?x=1, and the query of the first URL is not carried over.
  auto res = client.get(server_->url("/redirect/302?to=..%2Fecho%3Fx%3D1"));
  ASSERT_TRUE(res.has_value()) << res.error().debug();
  EXPECT_EQ(json_string(res->body, "url"), "/echo?x=1");
}

// Credentials can come from the config, from a token or from the request's own headers, and each
// source is tried against each target, nine combinations in all. Authorization and Cookie must
// both be dropped when only the host name or only the port differs, even though the same machine
// answers.
TEST_F(RedirectTest, CredentialsStayWithTheOriginTheyWereGivenFor) {
  struct Source {
    const char* what;
    std::string config;
    std::map<std::string, std::string> headers;
  } sources[] = {
      {"configured auth and default cookie", R"({"auth":{"username":"u","password":"p"},"default_headers":{"Cookie":"c=1"}})", {}},
      {"bearer token", R"({"bearer_token":"t0k"})", {{"Cookie", "c=2"}}},
      {"request headers", "{}", {{"Authorization", "Basic eDp5"}, {"cookie", "c=3"}}},
  };
  struct Target {
    const char* what;
    std::string location;
    bool same_origin;
  } targets[] = {
      {"same origin", "/echo", true},
      {"another host name", server_->url_on("localhost", "/echo"), false},
      {"another port", other_->url("/echo"), false},
  };
  for (const auto& s : sources) {
    Client client(s.config);
    for (const auto& t : targets) {
      // The location is itself a URL and becomes the value of a query parameter, so it has to be
      // escaped to arrive in one piece.
      auto r = request(server_->url("/redirect/302?to=" + escape(t.location)));
      r.headers = s.headers;
      auto res = client.send(std::move(r));
      ASSERT_TRUE(res.has_value()) << s.what << " / " << t.what << ": " << res.error().debug();
      // Counting the values and not just testing for presence also catches a header that is sent
      // twice to the same origin.
      const size_t expected = t.same_origin ? 1u : 0u;
      EXPECT_EQ(echo_values(res->body, "authorization").size(), expected) << s.what << " / " << t.what;
      EXPECT_EQ(echo_values(res->body, "cookie").size(), expected) << s.what << " / " << t.what;
    }
  }
}

TEST(RedirectRules, LocationResolutionAndOrigins) {
  auto base = RequestUrl::parse("http://Example.test/a/b?q=1");
  ASSERT_TRUE(base.has_value());
  // The URL names no port, so the default of http is filled in. The same-origin checks below rely
  // on it.
  EXPECT_EQ(base->port, 80);
  // The location "//example.test:80/e" takes its scheme from the base and is the same origin,
  // because host names compare without regard to case and an explicit 80 equals the default. The
  // resolved text still keeps the spelling it was given. Another scheme or port makes another
  // origin.
  struct Case {
    const char* location;
    const char* url;  // nullptr: refused
    bool same_origin;
  } cases[] = {
      {"c", "http://Example.test/a/c", true},
      {"/d?x=2", "http://Example.test/d?x=2", true},
      {"//example.test:80/e", "http://example.test:80/e", true},
      {"https://example.test/", "https://example.test/", false},
      {"http://example.test:8080/", "http://example.test:8080/", false},
      {"ftp://example.test/", nullptr, false},
  };
  for (const auto& c : cases) {
    auto next = resolve_location(*base, c.location);
    if (!c.url) {
      EXPECT_FALSE(next.has_value()) << c.location;
      continue;
    }
    ASSERT_TRUE(next.has_value()) << c.location << ": " << next.error();
    EXPECT_EQ(next->url, c.url);
    EXPECT_EQ(next->same_origin(*base), c.same_origin) << c.location;
  }
}

}  // namespace
}  // namespace tessark
