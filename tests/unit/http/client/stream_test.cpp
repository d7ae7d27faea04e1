#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/base64.h"
#include "http/client/http_client.h"
#include "runtime/runtime.h"
#include "support/certs.h"
#include "support/fixture_server.h"
#include "support/ports.h"

namespace tessark {
namespace {

using testing::FixtureServer;
using Kind = StreamEvent::Kind;

struct Streamed {
  std::vector<StreamEvent> events;
  Result<void> result = fail(TessarkError::internal("stream never ran"));

  std::string body() const {
    std::string out;
    for (const auto& e : events)
      if (e.kind == Kind::Chunk) out += e.data;
    return out;
  }
  size_t chunks() const {
    size_t n = 0;
    for (const auto& e : events) n += e.kind == Kind::Chunk;
    return n;
  }
  // Headers, chunks, then exactly one end: the only sequences a stream may give besides a lone Error.
  void expect_well_formed(Kind last) const {
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.front().kind, Kind::Headers);
    for (size_t i = 1; i + 1 < events.size(); ++i) EXPECT_EQ(events[i].kind, Kind::Chunk) << "event " << i;
    EXPECT_EQ(events.back().kind, last);
  }
};

class StreamTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new FixtureServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  std::shared_ptr<HttpClient> make_client(HttpClientConfig config = {}) {
    auto client = HttpClient::create(std::move(config));
    EXPECT_TRUE(client.has_value()) << (client ? "" : client.error().display());
    return client ? *client : nullptr;
  }

  // `on_event` runs inside the sink, after the event was recorded.
  Streamed stream(const std::shared_ptr<HttpClient>& client, HttpRequest request, CancellationToken token = {},
                  std::function<void(const Streamed&)> on_event = {}) {
    Streamed out;
    auto sink = [&out, on_event](StreamEvent e) {
      out.events.push_back(std::move(e));
      if (on_event) on_event(out);
    };
    auto r = runtime_.block_on(client->execute_stream(std::move(request), token, sink));
    EXPECT_TRUE(r.has_value());
    if (r) out.result = std::move(*r);
    return out;
  }

  static HttpRequest get(std::string url) {
    HttpRequest r;
    r.url = std::move(url);
    return r;
  }

  static FixtureServer* server_;
  Runtime runtime_{2};
};

FixtureServer* StreamTest::server_ = nullptr;

TEST_F(StreamTest, DeliversStatusAndBodyOfAnyStatus) {
  struct Case {
    std::string path;
    uint16_t status;
    std::string body;
  };
  const Case cases[] = {
      {"/bytes/200000?chunk=7000", 200, testing::fixture_bytes(200000)},
      {"/status/404?body=twenty-bytes-of-body", 404, "twenty-bytes-of-body"},
      {"/status/500?body=", 500, ""},
      {"/gzip/5000", 200, testing::fixture_bytes(5000)},
  };
  auto client = make_client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Streamed s = stream(client, get(server_->url(c.path)));
    s.expect_well_formed(Kind::Done);
    EXPECT_EQ(s.events.front().kind, Kind::Headers);
    EXPECT_EQ(s.events.front().status, c.status);
    EXPECT_EQ(s.body(), c.body);
    if (c.body.empty()) EXPECT_EQ(s.chunks(), 0u);
    EXPECT_TRUE(s.result.has_value());
  }
  // Streams stay out of the request counters.
  EXPECT_EQ(client->metrics().http_requests, 0u);
}

TEST_F(StreamTest, HeaderMapKeepsTheLastValueAndOnlyVisibleText) {
  auto client = make_client();
  Streamed s = stream(client, get(server_->url("/status/200?header=X-Twice:first&header=X-Twice:second"
                                              "&header=X-Latin:caf%C3%A9&header=X-Tab:a%09b")));
  s.expect_well_formed(Kind::Done);
  const auto& h = s.events.front().headers;
  EXPECT_EQ(h.at("x-twice"), "second");
  EXPECT_EQ(h.at("x-latin"), "");
  EXPECT_EQ(h.at("x-tab"), "a\tb");
  EXPECT_EQ(h.at("content-type"), "text/plain");
}

TEST_F(StreamTest, BuildsTheRequestWithoutMsgpackOrHostOverride) {
  HttpClientConfig config;
  config.base_url = server_->origin() + "//";
  config.msgpack = true;
  config.hostname_override = "elsewhere.example";
  config.default_headers = {{"x-both", "default"}};
  auto client = make_client(config);

  HttpRequest request = get("/echo");
  request.method = HttpMethod::Put;
  request.body = R"({"a":1})";
  request.content_type = "application/json";
  request.headers = {{"x-both", "request"}};
  Streamed s = stream(client, std::move(request));
  s.expect_well_formed(Kind::Done);
  const std::string echo = s.body();
  EXPECT_NE(echo.find(R"("method":"PUT")"), std::string::npos) << echo;
  EXPECT_NE(echo.find(R"("url":"/echo")"), std::string::npos) << echo;
  EXPECT_NE(echo.find(R"(["x-both","request"])"), std::string::npos) << echo;
  EXPECT_EQ(echo.find(R"(["x-both","default"])"), std::string::npos) << echo;
  EXPECT_NE(echo.find(R"("body":")" + base64::encode(R"({"a":1})") + "\""), std::string::npos) << echo;
  EXPECT_EQ(echo.find("msgpack"), std::string::npos) << echo;
  EXPECT_EQ(echo.find("elsewhere.example"), std::string::npos) << echo;
}

TEST_F(StreamTest, FailureBeforeTheHeadIsOneErrorEvent) {
  const uint16_t closed_port = testing::free_port();
  struct Case {
    std::string url;
    TessarkError::Kind kind;
  };
  const Case cases[] = {
      {"http://127.0.0.1:" + std::to_string(closed_port) + "/", TessarkError::Kind::ConnectionError},
      {"http://127.0.0.1:bad/", TessarkError::Kind::TransportError},
  };
  HttpClientConfig config;
  auto client = make_client(config);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Streamed s = stream(client, get(c.url));
    ASSERT_EQ(s.events.size(), 1u);
    EXPECT_EQ(s.events[0].kind, Kind::Error);
    ASSERT_FALSE(s.result.has_value());
    EXPECT_EQ(s.result.error().kind(), c.kind) << s.result.error().debug();
    EXPECT_EQ(s.events[0].data, s.result.error().display());
  }
}

TEST_F(StreamTest, BodyReadFailureEndsWithStreamReadError) {
  const std::string cases[] = {"/reset-after-head?bytes=3000", "/stall-after-head?bytes=3000"};
  auto client = make_client();
  for (const auto& path : cases) {
    SCOPED_TRACE(path);
    HttpRequest request = get(server_->url(path));
    request.timeout_ms = 700;  // ends the stalled body
    Streamed s = stream(client, std::move(request));
    s.expect_well_formed(Kind::Error);
    EXPECT_EQ(s.events.front().kind, Kind::Headers);
    EXPECT_EQ(s.body(), testing::fixture_bytes(3000));
    EXPECT_TRUE(s.events.back().data.starts_with("stream read error: ")) << s.events.back().data;
    ASSERT_FALSE(s.result.has_value());
    EXPECT_EQ(s.result.error().kind(), TessarkError::Kind::Internal);
    EXPECT_TRUE(s.result.error().text().starts_with("stream read: ")) << s.result.error().text();
  }
}

// An answer that did not arrive whole, or whose framing cannot say where it ends, is a failure
// both ways: never a success with the bytes that came, never a Done.
TEST_F(StreamTest, TruncatedOrUnframedAnswersFailBufferedAndStreamed) {
  FixtureServer h2({.mode = testing::FixtureMode::H2});
  HttpClientConfig tls_config;
  tls_config.tls.ca_cert_path = testing::Certs::get().ca_cert().string();
  auto http1 = make_client();
  auto http2 = make_client(tls_config);
  auto raw = [&](const std::string& response) {
    return server_->url("/raw?b64=" + testing::query_escape(base64::encode(response)));
  };
  struct Case {
    const char* name;
    std::shared_ptr<HttpClient> client;
    std::string url;
    TessarkError::Kind kind;  // of the buffered failure
    std::string text;         // how its message begins
  };
  const std::string invalid = "transport request failed: error sending request: invalid HTTP response: ";
  const Case cases[] = {
      {"length beyond 64 bits", http1, raw("HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\nabc"),
       TessarkError::Kind::TransportError, invalid + "invalid Content-Length"},
      {"two lengths", http1, raw("HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 7\r\n\r\nabc"),
       TessarkError::Kind::TransportError, invalid + "conflicting Content-Length values"},
      {"two lengths in one list", http1, raw("HTTP/1.1 200 OK\r\nContent-Length: 3, 7\r\n\r\nabc"),
       TessarkError::Kind::TransportError, invalid + "invalid Content-Length"},
      {"length with a tail", http1, raw("HTTP/1.1 200 OK\r\nContent-Length: 3x\r\n\r\nabc"),
       TessarkError::Kind::TransportError, invalid + "invalid Content-Length"},
      {"closed before the length", http1, raw("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"),
       TessarkError::Kind::Internal, "internal error: read body: "},
      {"HTTP/2 CANCEL before END_STREAM", http2, h2.url("/reset-after-head?bytes=100&code=cancel"),
       TessarkError::Kind::Internal, "internal error: read body: "},
      {"HTTP/2 INTERNAL_ERROR before END_STREAM", http2, h2.url("/reset-after-head?bytes=100&code=internal"),
       TessarkError::Kind::Internal, "internal error: read body: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto buffered = runtime_.block_on(c.client->execute(get(c.url))).value();
    ASSERT_FALSE(buffered.has_value()) << "status " << buffered->status << ", " << buffered->body.size() << " bytes";
    EXPECT_EQ(buffered.error().kind(), c.kind) << buffered.error().debug();
    EXPECT_TRUE(buffered.error().display().starts_with(c.text)) << buffered.error().display();

    Streamed s = stream(c.client, get(c.url));
    ASSERT_FALSE(s.events.empty());
    EXPECT_EQ(s.events.back().kind, Kind::Error);
    for (const auto& e : s.events) EXPECT_NE(e.kind, Kind::Done);
    EXPECT_FALSE(s.result.has_value());
    // A head that was refused is never handed out.
    if (c.kind == TessarkError::Kind::TransportError) EXPECT_EQ(s.events.size(), 1u);
  }
  // Equal lengths, repeated or listed, frame the body like one.
  for (const char* lengths : {"Content-Length: 3\r\nContent-Length: 3", "Content-Length: 3, 3"}) {
    auto same = runtime_.block_on(http1->execute(get(raw(std::string("HTTP/1.1 200 OK\r\n") + lengths + "\r\n\r\nabc")))).value();
    ASSERT_TRUE(same.has_value()) << lengths << ": " << same.error().debug();
    EXPECT_EQ(same->body, "abc");
  }
}

TEST_F(StreamTest, CancellationEndsTheStreamWithoutDone) {
  auto expect_cancelled = [](const Streamed& s) {
    ASSERT_FALSE(s.events.empty());
    EXPECT_EQ(s.events.back().kind, Kind::Error);
    EXPECT_EQ(s.events.back().data, "request cancelled");
    for (const auto& e : s.events) EXPECT_NE(e.kind, Kind::Done);
    ASSERT_FALSE(s.result.has_value());
    EXPECT_EQ(s.result.error(), TessarkError::internal("request cancelled"));
  };
  const std::string drip = server_->url("/drip?chunks=200&interval=30");

  {
    SCOPED_TRACE("request token, mid-body");
    auto client = make_client();
    auto [id, token] = client->register_request();
    Streamed s = stream(client, get(drip), token, [&, id = id](const Streamed& so_far) {
      if (so_far.chunks() == 2) client->cancel_request(id);
    });
    expect_cancelled(s);
    s.expect_well_formed(Kind::Error);
    EXPECT_GE(s.chunks(), 2u);
  }
  {
    SCOPED_TRACE("client-wide cancel_all, mid-body");
    auto client = make_client();
    Streamed s = stream(client, get(drip), {}, [&](const Streamed& so_far) {
      if (so_far.chunks() == 2) client->cancel_all();
    });
    expect_cancelled(s);
    EXPECT_GE(s.chunks(), 2u);
  }
  {
    SCOPED_TRACE("while waiting for the head");
    auto client = make_client();
    std::thread canceller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      client->cancel_all();
    });
    Streamed s = stream(client, get(server_->url("/stall-before-head")));
    canceller.join();
    expect_cancelled(s);
    EXPECT_EQ(s.events.size(), 1u);
  }
  {
    SCOPED_TRACE("already cancelled");
    auto client = make_client();
    CancellationToken token;
    token.cancel();
    Streamed s = stream(client, get(server_->url("/status/200?key=never")), token);
    expect_cancelled(s);
    EXPECT_EQ(s.events.size(), 1u);
    EXPECT_EQ(server_->count("never"), 0);
  }
}

}  // namespace
}  // namespace tessark
