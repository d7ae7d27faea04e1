// A client reuses the easy handles of finished requests: nothing of one request (method, body,
// headers, time-out) may reach the next, on either driver.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "http/client/classify_error.h"
#include "runtime/runtime.h"
#include "support/fixture_server.h"
#include "transport_test_support.h"

namespace tessark {
namespace {

using testing::FixtureMode;
using testing::FixtureServer;
using namespace transport_test;

struct Step {
  HttpMethod method;
  std::optional<std::string> body;
  std::map<std::string, std::string> headers;
  std::optional<uint64_t> timeout_ms;
  const char* path = "/echo";
};

void check_sequence(const std::function<Result<HttpResponse>(HttpRequest)>& send, const FixtureServer& server) {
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
    if (std::string_view(step.path) != "/echo") {
      ASSERT_FALSE(res.has_value()) << name;
      continue;
    }
    ASSERT_TRUE(res.has_value()) << name << ": " << res.error().debug();
    ASSERT_EQ(res->status, 200) << name;
    const std::string& echo = res->body;
    EXPECT_EQ(json_string(echo, "method"), http_method_name(step.method)) << name;
    EXPECT_EQ(echo_body(echo), step.body.value_or("")) << name;
    for (const char* h : {"x-first", "x-third", "x-fifth"}) {
      const bool sent = step.headers.contains(h);
      EXPECT_EQ(echo_values(echo, h).size(), sent ? 1u : 0u) << name << " " << h;
    }
    const bool has_body = step.body.has_value();
    EXPECT_EQ(echo_values(echo, "content-length").size(), has_body ? 1u : 0u) << name;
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
  std::string path;
  std::optional<std::string> body;
  std::vector<std::pair<std::string, std::string>> headers;
  const char* seen_method;  // what /echo saw; nullptr: the request fails; "" no body is read (HEAD)
  const char* seen_body = "";
};

void check_transport_sequence(const std::function<std::expected<std::pair<uint16_t, std::string>, std::string>(
                                  PreparedRequest)>& send,
                              const FixtureServer& server) {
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
    EXPECT_EQ(echo_values(echo, "content-length").size(), *hop.seen_body ? 1u : 0u) << name;
    EXPECT_EQ(echo_values(echo, "content-type").size(), std::string(hop.method) == "POST" && hop.headers.size() == 2 && *hop.seen_body ? 1u : 0u) << name;
  }
}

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
  Runtime rt(1);
  check_transport_sequence(
      [&](PreparedRequest r) -> std::expected<std::pair<uint16_t, std::string>, std::string> {
        auto res = rt.block_on(send_and_read(client.transport, std::move(r)));
        if (!res) return std::unexpected(std::string("the task did not finish"));
        return std::move(*res);
      },
      server);
}

}  // namespace
}  // namespace tessark
