// A client reuses the easy handles of finished requests: nothing of one request (method, body,
// headers, time-out) may reach the next, on either driver.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "http/client/classify_error.h"
#include "runtime/runtime.h"
#include "support/certs.h"
#include "support/fixture_server.h"
#include "transport_test_support.h"

namespace tessark {
namespace {

using testing::FixtureMode;
using testing::FixtureServer;
using namespace transport_test;

// One request and, at the same time, what the server should see of it. A missing body and an empty
// one are different things here: only the latter is announced with a content-length.
struct Step {
  HttpMethod method;
  std::optional<std::string> body;
  std::map<std::string, std::string> headers;
  std::optional<uint64_t> timeout_ms;
  const char* path = "/echo";
};

// Sends the steps strictly one after another, so that a handle is free again before the next
// request needs one. The sender is passed in so the same steps can run on either driver.
void check_sequence(const std::function<Result<HttpResponse>(HttpRequest)>& send, const FixtureServer& server) {
  // The order matters, because steps set things that the following one leaves out. The first POST
  // has a body, two headers and a time-out, and the bare GET after it must show none of them. The
  // 1 ms limit comes just before a GET without a limit, which could fail if the old one were still
  // in force.
  const Step steps[] = {
      {HttpMethod::Post, "first body", {{"x-first", "1"}, {"content-type", "text/plain"}}, 5000},
      {HttpMethod::Get, std::nullopt, {}, std::nullopt},
      {HttpMethod::Put, "", {{"x-third", "3"}}, std::nullopt},
      {HttpMethod::Patch, "fourth", {}, std::nullopt},
      {HttpMethod::Delete, std::nullopt, {{"x-fifth", "5"}}, std::nullopt},
      {HttpMethod::Get, std::nullopt, {}, 1, "/stall-before-head"},  // ends by its time-out
      {HttpMethod::Get, std::nullopt, {}, std::nullopt},
  };
  for (const Step& step : steps) {
    HttpRequest r = request(server.url(step.path), step.method);
    r.body = step.body;
    r.headers = step.headers;
    r.timeout_ms = step.timeout_ms;
    const std::string name = std::string(http_method_name(step.method)) + " " + step.path;
    auto res = send(std::move(r));
    // Only the stalled step uses another path. It has to fail, and the loop goes on because the
    // request after a failure is the interesting one.
    if (std::string_view(step.path) != "/echo") {
      ASSERT_FALSE(res.has_value()) << name;
      continue;
    }
    ASSERT_TRUE(res.has_value()) << name << ": " << res.error().debug();
    ASSERT_EQ(res->status, 200) << name;
    const std::string& echo = res->body;
    EXPECT_EQ(json_string(echo, "method"), http_method_name(step.method)) << name;
    EXPECT_EQ(echo_body(echo), step.body.value_or("")) << name;
    // Looks for the headers of the other steps as well, so a left-over x-first shows up as one
    // value where none is expected.
    for (const char* h : {"x-first", "x-third", "x-fifth"}) {
      const bool sent = step.headers.contains(h);
      EXPECT_EQ(echo_values(echo, h).size(), sent ? 1u : 0u) << name << " " << h;
    }
    // Asks whether there is a body, not whether it has bytes: the PUT with an empty body must
    // still send one content-length line.
    const bool has_body = step.body.has_value();
    EXPECT_EQ(echo_values(echo, "content-length").size(), has_body ? 1u : 0u) << name;
    // Also catches a line that nobody asked for: curl adds a form content type of its own to a
    // POST body unless told otherwise.
    EXPECT_TRUE(echo_values(echo, "content-type").empty() == !step.headers.contains("content-type")) << name;
  }
}

TEST(EasyHandleReuse, NothingOfOneRequestReachesTheNext) {
  FixtureServer server(FixtureMode::Http);
  Client client("{\"base_url\":\"" + server.origin() + "\"}");
  // A plain context: the transfers run on the client's curl thread.
  check_sequence([&](HttpRequest r) { return client.send(std::move(r)); }, server);
  // A single-threaded runtime: the transfers run on its own multi.
  Runtime rt(1);
  check_sequence(
      [&](HttpRequest r) -> Result<HttpResponse> {
        // Two results are nested here: the outer one says whether the task finished at all, the
        // inner one is the answer to the request.
        auto res = rt.block_on(send_request(client.transport, client.cfg, std::move(r)));
        if (!res) return fail(TessarkError::internal("the task did not finish"));
        return std::move(*res);
      },
      server);
}

// The transport's own road, with what the client API cannot send (HEAD) and redirects and failures
// between ordinary requests: each answer shows only what its own request asked for.
struct Hop {
  const char* method;
  // Taken as a full URL when it starts with "http", otherwise as a path on the fixture server.
  std::string path;
  std::optional<std::string> body;
  std::vector<std::pair<std::string, std::string>> headers;
  const char* seen_method;  // what /echo saw; nullptr: the request fails; "" no body is read (HEAD)
  const char* seen_body = "";
};

void check_transport_sequence(const std::function<std::expected<std::pair<uint16_t, std::string>, std::string>(
                                  PreparedRequest)>& send,
                              const FixtureServer& server) {
  // HEAD, redirects and failures each have an ordinary request after them, apart from the
  // neighbours that test one another. A 303 turns the POST into a GET without a body, so "dropped"
  // must not arrive, while a 307 repeats method and body, so "kept" must. A HEAD stays a HEAD
  // across its 302 and still has no body to read.
  const Hop hops[] = {
      {"HEAD", "/echo", std::nullopt, {{"x-head", "1"}}, ""},
      {"GET", "/echo", std::nullopt, {}, "GET"},
      {"POST", "/echo", "posted", {{"content-type", "text/plain"}, {"x-post", "1"}}, "POST", "posted"},
      {"GET", "/echo", std::nullopt, {}, "GET"},
      {"HEAD", "/echo", std::nullopt, {}, ""},
      {"POST", "/echo", "after head", {}, "POST", "after head"},
      {"POST", "/redirect/303?to=/echo", "dropped", {{"x-post", "1"}}, "GET"},
      {"POST", "/redirect/307?to=/echo", "kept", {}, "POST", "kept"},
      {"DELETE", "/echo", std::nullopt, {}, "DELETE"},
      {"GET", "/reset-before-head", std::nullopt, {}, nullptr},
      {"GET", "/echo", std::nullopt, {}, "GET"},
      {"PUT", "http://127.0.0.1:1/", "nowhere", {{"x-post", "1"}}, nullptr},
      {"GET", "/echo", std::nullopt, {}, "GET"},
      {"HEAD", "/redirect/302?to=/echo", std::nullopt, {}, ""},
      {"GET", "/echo", std::nullopt, {}, "GET"},
  };
  for (const Hop& hop : hops) {
    const std::string url = hop.path.starts_with("http") ? hop.path : server.url(hop.path);
    const std::string name = std::string(hop.method) + " " + hop.path;
    PreparedRequest r(hop.method, url);
    for (const auto& [n, v] : hop.headers) r.append_header(n, v);
    if (hop.body) r.set_body(*hop.body);
    auto res = send(std::move(r));
    // The two failing hops break at different points: one is reset after it has connected, the
    // other aims at a port where nothing should be listening.
    if (!hop.seen_method) {
      EXPECT_FALSE(res.has_value()) << name;
      continue;
    }
    ASSERT_TRUE(res.has_value()) << name << ": " << res.error();
    ASSERT_EQ(res->first, 200) << name;
    const std::string& echo = res->second;
    if (*hop.seen_method == '\0') {
      EXPECT_EQ(echo, "") << name;
      continue;
    }
    EXPECT_EQ(json_string(echo, "method"), hop.seen_method) << name;
    EXPECT_EQ(echo_body(echo), hop.seen_body) << name;
    for (const char* h : {"x-head", "x-post"}) {
      // A redirect to the same origin keeps them.
      const bool sent = std::any_of(hop.headers.begin(), hop.headers.end(), [&](const auto& p) { return p.first == h; });
      EXPECT_EQ(echo_values(echo, h).size(), sent ? 1u : 0u) << name << " " << h;
    }
    // Follows what the last request of a redirect chain should carry, not what the hop sent first:
    // the 303 hop has a body of its own, yet its final GET must show no content-length.
    EXPECT_EQ(echo_values(echo, "content-length").size(), *hop.seen_body ? 1u : 0u) << name;
    // Having two headers singles out the one POST that names a content type. The other POST hops
    // have at most one header and must show none.
    EXPECT_EQ(echo_values(echo, "content-type").size(), std::string(hop.method) == "POST" && hop.headers.size() == 2 && *hop.seen_body ? 1u : 0u) << name;
  }
}

// The request is taken by value, so the coroutine owns it while suspended. The transport is only
// referred to and has to outlive the coroutine. A failure before the head and one while reading
// the body both come back as text.
asio::awaitable<std::expected<std::pair<uint16_t, std::string>, std::string>> send_and_read(
    const RetryingTransport& transport, PreparedRequest r) {
  auto sent = co_await transport.send(std::move(r));
  if (!sent) co_return std::unexpected(std::string("send failed"));
  const uint16_t status = sent->status();
  auto body = co_await sent->collect();
  if (!body) co_return std::unexpected(body.error().display());
  co_return std::pair<uint16_t, std::string>{status, std::move(*body)};
}

TEST(EasyHandleReuse, HeadRedirectsAndFailuresLeaveNothingForTheNextRequest) {
  FixtureServer server(FixtureMode::Http);
  Client client("{}");
  check_transport_sequence([&](PreparedRequest r) { return run(send_and_read(client.transport, std::move(r))); },
                           server);
  // The same client serves this second pass, so whatever the first pass left in the transport is
  // still there when the runtime starts to use it.
  Runtime rt(1);
  check_transport_sequence(
      [&](PreparedRequest r) -> std::expected<std::pair<uint16_t, std::string>, std::string> {
        auto res = rt.block_on(send_and_read(client.transport, std::move(r)));
        if (!res) return std::unexpected(std::string("the task did not finish"));
        return std::move(*res);
      },
      server);
}

// What /echo shows of a plain curl handle's own Accept-Encoding line.
std::string curls_own_accept_encoding(const std::string& echo_url) {
  std::string body;
  CURL* easy = curl_easy_init();
  curl_easy_setopt(easy, CURLOPT_URL, echo_url.c_str());
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  // curl always passes 1 as the second argument, so n is the number of bytes. Returning anything
  // else than n would make curl abort the transfer with a write error.
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, +[](char* p, size_t, size_t n, void* out) {
    static_cast<std::string*>(out)->append(p, n);
    return n;
  });
  const CURLcode rc = curl_easy_perform(easy);
  curl_easy_cleanup(easy);
  if (rc != CURLE_OK) return std::string("curl failed: ") + curl_easy_strerror(rc);
  auto values = echo_values(body, "accept-encoding");
  return values.size() == 1 ? values[0] : "not one line: " + body;
}

// A pooled handle keeps its parsed URL and its Accept-Encoding line from one request to the next:
// each request still goes to its own URL, with exactly one Accept-Encoding (its own when it names
// one), and what comes back is decoded either way.
TEST(EasyHandleReuse, EachRequestGoesToItsOwnUrlWithOneAcceptEncoding) {
  // Two servers, one for HTTP/1.1 and one for HTTP/2, let the requests switch between protocols as
  // well as URLs.
  FixtureServer http(FixtureMode::Http);
  FixtureServer h2(FixtureMode::H2);
  const std::string curls = curls_own_accept_encoding(http.url("/echo"));
  ASSERT_TRUE(curls.contains("gzip")) << curls;
  // The client needs the test CA to accept the certificate of the HTTP/2 server.
  Client client(R"({"tls":{"ca_cert_path":")" + testing::Certs::get().ca_cert().string() + R"("}})");
  struct Case {
    std::string url;
    std::map<std::string, std::string> headers;
    std::string accept_encoding;  // what the server saw
    std::string path;
    std::string host;             // HTTP/1.1 only
  };
  const std::string http_host = "127.0.0.1:" + std::to_string(http.port());
  // The same server and port under another name, so a host left over from an earlier URL would
  // still connect and only the Host line would give it away.
  const std::string other_host = "localhost:" + std::to_string(http.port());
  // Requests that name their own encoding alternate with ones that do not, so a line kept from the
  // request before would show. One entry writes the header name with capitals: it must still
  // replace curl's own line rather than add a second one.
  const Case cases[] = {
      {http.url("/echo"), {}, curls, "/echo", http_host},
      {http.url("/echo?q=1"), {{"accept-encoding", "identity"}}, "identity", "/echo?q=1", http_host},
      {http.url_on("localhost", "/echo?q=2"), {{"x-a", "1"}}, curls, "/echo?q=2", other_host},
      {http.url("/echo"), {{"Accept-Encoding", "gzip"}, {"x-a", "1"}}, "gzip", "/echo", http_host},
      {h2.url("/echo?q=3"), {}, curls, "/echo?q=3", ""},
      {h2.url("/echo"), {{"accept-encoding", "br"}}, "br", "/echo", ""},
      {http.url("/echo?q=4"), {}, curls, "/echo?q=4", http_host},
  };
  // The second round sends the first case again after all the others, when the client has already
  // used handles for each kind of request.
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      const std::string name = c.url + " round " + std::to_string(round);
      HttpRequest r = request(c.url);
      r.headers = c.headers;
      auto res = client.send(std::move(r));
      ASSERT_TRUE(res.has_value()) << name << ": " << res.error().debug();
      ASSERT_EQ(res->status, 200) << name;
      const std::string& echo = res->body;
      EXPECT_EQ(json_string(echo, "url"), c.path) << name;
      // Comparing the whole list checks the count and the value together: a doubled line fails
      // just as a wrong one does.
      EXPECT_EQ(echo_values(echo, "accept-encoding"), std::vector<std::string>{c.accept_encoding}) << name << " " << echo;
      // HTTP/2 carries the host in its :authority pseudo-header, so there is no Host line to
      // compare for those cases.
      if (!c.host.empty()) EXPECT_EQ(echo_values(echo, "host"), std::vector<std::string>{c.host}) << name;
    }
    for (const std::string& url : {http.url("/gzip/300"), h2.url("/gzip/300")}) {
      HttpRequest own = request(url);
      // Naming the encoding by hand must not switch decoding off; otherwise the compressed bytes
      // would come back instead of the 300 plain ones.
      own.headers = {{"accept-encoding", "gzip"}};
      for (HttpRequest r : {request(url), own}) {
        auto res = client.send(std::move(r));
        ASSERT_TRUE(res.has_value()) << url << ": " << res.error().debug();
        EXPECT_EQ(res->body, testing::fixture_bytes(300)) << url;
      }
    }
  }
  // A failure names the host of its own URL, not of the handle's last one.
  auto refused = client.get("http://localhost:1/echo");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), TessarkError::Kind::ConnectionError) << refused.error().debug();
  EXPECT_TRUE(refused.error().display().contains("localhost")) << refused.error().display();
}

}  // namespace
}  // namespace tessark
