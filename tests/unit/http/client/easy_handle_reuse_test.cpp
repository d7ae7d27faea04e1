// A client reuses the easy handles of finished requests: nothing of one request (method, body,
// headers, time-out) may reach the next, on either driver.

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace tessark
