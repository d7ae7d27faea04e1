/*
 * Checks the SSE line reader end to end: a fixture HTTP server sends chosen bytes, cut at chosen
 * places, and the tests compare the lines and errors that come out. The server is shared by the
 * whole suite, while each test gets its own runtime, which turns the asynchronous connect and read
 * calls into blocking ones. A stream is connected first and then pulled item by item. An item is a
 * line or an error, and no item means the end, so the helpers keep three outcomes apart.
 */
#include "http/sse/sse_stream.h"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <string>
#include <vector>

#include "core/base64.h"
#include "runtime/runtime.h"
#include "support/fixture_server.h"
#include "support/ports.h"

namespace tessark {
namespace {

using testing::FixtureServer;
using testing::query_escape;

// /sse answering `body` verbatim, written in pieces cut at `splits`.
std::string sse_path(std::string_view body, std::string_view splits = "", std::string_view extra = "") {
  // Base64 can contain +, / and =, which carry meaning in a query string, so the text is escaped
  // before it goes into the URL.
  std::string path = "/sse?b64=" + query_escape(base64::encode(body));
  if (!splits.empty()) path += "&split=" + std::string(splits) + "&gap=30";
  return path + std::string(extra);
}

struct Drained {
  std::vector<std::string> lines;
  std::vector<TessarkError> errors;
};

class SseStreamTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new FixtureServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  static SseClientConfig config(std::string url) {
    SseClientConfig c;
    c.url = std::move(url);
    return c;
  }

  // An empty result from block_on becomes an ordinary error, so callers check one Result whichever
  // way connecting failed.
  Result<SseStream> connect(SseClientConfig c) {
    auto r = runtime_.block_on(SseStream::connect(std::move(c)));
    if (!r) return fail(TessarkError::internal("connect never finished"));
    return std::move(*r);
  }

  std::optional<SseItem> next(SseStream& s) {
    auto r = runtime_.block_on(s.next_line());
    EXPECT_TRUE(r.has_value());
    return r ? std::move(*r) : std::nullopt;
  }

  // Reads until the end, stopping after `max_errors` errors.
  Drained drain(SseStream& s, size_t max_errors = 0) {
    Drained d;
    while (auto item = next(s)) {
      if (*item) {
        d.lines.push_back(**item);
      } else {
        d.errors.push_back(item->error());
        // The comparison is strict: with the default 0 the first error stops the loop, and with 1
        // two errors are recorded. Streams that repeat an error on each read would never end
        // without it.
        if (d.errors.size() > max_errors) break;
      }
    }
    return d;
  }

  static FixtureServer* server_;
  Runtime runtime_{2};
};

FixtureServer* SseStreamTest::server_ = nullptr;

TEST_F(SseStreamTest, CutsTheBodyIntoForwardedLines) {
  const std::string smile = "\xF0\x9F\x98\x80";
  struct Case {
    const char* name;
    std::string body;
    std::string splits;
    std::vector<std::string> lines;
  };
  // Split offsets count body bytes. In "data: a\r\n" the CR is byte 7, so a cut at 8 parts it from
  // the LF. In the multi-byte case the accented letter takes bytes 6 and 7, the emoji 8 to 11 and
  // the euro sign 12 to 14, so 7, 10, 11 and 13 fall inside characters and 16 just before the LF.
  // A retry value that is missing or not a number leaves the line to be forwarded, and field names
  // match by exact case.
  const std::vector<Case> cases = {
      {"three lines in one chunk", "data: a\ndata: b\nevent: c\n", "", {"data: a", "data: b", "event: c"}},
      {"consumed fields and kept look-alikes",
       ": comment\n\nid: 7\nretry: 100\nretry: soon\nretry:\nID: 8\ndata: d\n\n",
       "",
       {"retry: soon", "retry:", "ID: 8", "data: d"}},
      {"CRLF split between CR and LF", "data: a\r\ndata: b\r\r\n", "8", {"data: a", "data: b"}},
      {"final line without a line feed", "data: a\ndata: last", "", {"data: a", "data: last"}},
      {"only CRs left at the end", "data: a\n\r\r", "", {"data: a"}},
      {"characters split across chunks", "data: \xC3\xA9" + smile + "\xE2\x82\xAC!\n", "7,10,11,13,16",
       {"data: \xC3\xA9" + smile + "\xE2\x82\xAC!"}},
      {"a split invalid byte stays one U+FFFD", "data: a\xFF" "b\n", "8", {"data: a\xEF\xBF\xBD" "b"}},
      {"a character cut off by the end", "data: x\n" + smile.substr(0, 2), "", {"data: x", "\xEF\xBF\xBD"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto stream = connect(config(server_->url(sse_path(c.body, c.splits))));
    ASSERT_TRUE(stream.has_value()) << stream.error().display();
    Drained d = drain(*stream);
    EXPECT_EQ(d.lines, c.lines);
    EXPECT_TRUE(d.errors.empty());
    // The end is for good.
    EXPECT_FALSE(next(*stream).has_value());
  }
}

TEST_F(SseStreamTest, KeepsTheFieldsItConsumed) {
  auto stream = connect(config(server_->url(sse_path("id: 41\nretry: 2500\nid:  42 \ndata: x\n"))));
  ASSERT_TRUE(stream.has_value());
  EXPECT_EQ(drain(*stream).lines, std::vector<std::string>{"data: x"});
  // Both spaces after the colon are dropped but the trailing one stays, and the later id replaces
  // 41. The values are checked after draining because fields are taken in only as lines are read.
  EXPECT_EQ(stream->last_event_id(), "42 ");
  EXPECT_EQ(stream->retry_ms(), 2500u);
}

TEST_F(SseStreamTest, ConnectFailures) {
  const std::string refused = "http://127.0.0.1:" + std::to_string(testing::free_port()) + "/";
  struct Case {
    std::string url;
    uint64_t timeout_ms;
    std::string message;  // exact, or a prefix when it ends in "..."
  };
  // A 204 counts as a failure here although it is a 2xx status. The refused port reports the
  // configured limit, 30000, and not the time spent, while the stalled server shows that
  // timeout_ms also covers the wait for the response head.
  const Case cases[] = {
      {server_->url("/sse?status=204"), 30000, "HTTP error: status 204, body: "},
      {server_->url("/sse?status=503"), 30000, "HTTP error: status 503, body: "},
      {refused, 30000, "connection timeout after 30000ms"},
      {server_->url("/stall-before-head"), 300, "SSE stream timeout after 300ms"},
      {"not a url", 30000, "internal error: SSE connect: ..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    SseClientConfig cfg = config(c.url);
    cfg.timeout_ms = c.timeout_ms;
    auto stream = connect(cfg);
    ASSERT_FALSE(stream.has_value());
    const std::string shown = stream.error().display();
    // Dropping the three dots leaves "internal error: SSE connect: " as the prefix, so the wording
    // after it may vary.
    if (c.message.ends_with("..."))
      EXPECT_TRUE(shown.starts_with(c.message.substr(0, c.message.size() - 3))) << shown;
    else
      EXPECT_EQ(shown, c.message);
  }
}

TEST_F(SseStreamTest, SendsMethodBodyAndContentType) {
  struct Case {
    std::map<std::string, std::string> headers;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  // Names go out in lower case; an own Content-Type in any letter case is the only one.
  const Case cases[] = {
      {{}, {R"(["content-type","application/json"])"}, {}},
      {{{"Content-Type", "text/plain"}}, {R"(["content-type","text/plain"])"}, {"application/json"}},
      {{{"content-type", "text/plain"}, {"X-Extra", "1"}}, {R"(["content-type","text/plain"])", R"(["x-extra","1"])"},
       {"application/json"}},
  };
  for (const auto& c : cases) {
    SseClientConfig cfg = config(server_->url("/echo"));
    cfg.method = SseMethod::POST;
    cfg.body = R"({"q":1})";
    cfg.headers = c.headers;
    auto stream = connect(cfg);
    ASSERT_TRUE(stream.has_value()) << stream.error().display();
    Drained d = drain(*stream);
    // The echo is one line of JSON, and the reader forwards lines it does not consume, so
    // d.lines[0] holds the whole reply.
    ASSERT_EQ(d.lines.size(), 1u);
    const std::string& echo = d.lines[0];
    EXPECT_NE(echo.find(R"("method":"POST")"), std::string::npos) << echo;
    EXPECT_NE(echo.find(base64::encode(R"({"q":1})")), std::string::npos) << echo;
    for (const auto& p : c.present) EXPECT_NE(echo.find(p), std::string::npos) << p << " in " << echo;
    for (const auto& a : c.absent) EXPECT_EQ(echo.find(a), std::string::npos) << a << " in " << echo;
    EXPECT_EQ(echo.find("last-event-id"), std::string::npos) << echo;
    // Nothing of its own but the content coding it can decode.
    EXPECT_EQ(echo.find(R"(["Accept",)"), std::string::npos) << echo;
    // Caller names arrive in lower case, so a capitalised name in the echo marks a header that
    // libcurl added itself.
    EXPECT_NE(echo.find(R"(["Accept-Encoding",)"), std::string::npos) << echo;
  }
  SseClientConfig own = config(server_->url("/echo"));
  own.headers = {{"Accept", "text/event-stream"}};
  auto stream = connect(own);
  ASSERT_TRUE(stream.has_value());
  Drained d = drain(*stream);
  ASSERT_EQ(d.lines.size(), 1u);
  EXPECT_NE(d.lines[0].find(R"(["accept","text/event-stream"])"), std::string::npos) << d.lines[0];
  EXPECT_EQ(d.lines[0].find("*/*"), std::string::npos) << d.lines[0];
}

// Reading happens only as far as the caller asks, and a line past the cap ends the stream with a
// read error after the lines before it.
TEST_F(SseStreamTest, OverlongLineIsAReadErrorThenTheEnd) {
  // Four MiB without a line feed is four times the cap of 1048576 bytes, so the limit is reached
  // well before the body ends.
  auto stream = connect(config(server_->url("/flood?lf=0&bytes=4194304")));
  ASSERT_TRUE(stream.has_value());
  auto item = next(*stream);
  ASSERT_TRUE(item.has_value());
  ASSERT_FALSE(item->has_value());
  EXPECT_EQ(item->error().display(), "internal error: SSE read error: line longer than 1048576 bytes");
  EXPECT_FALSE(next(*stream).has_value());
  EXPECT_FALSE(next(*stream).has_value());
}

TEST_F(SseStreamTest, ReadFailures) {
  {
    SCOPED_TRACE("time-out while the body is open: every later read fails the same way");
    SseClientConfig cfg = config(server_->url("/sse?events=2&hold=1"));
    cfg.timeout_ms = 600;
    auto stream = connect(cfg);
    ASSERT_TRUE(stream.has_value()) << stream.error().display();
    // The same error comes back on each read, so a limit of 1 collects exactly two to compare.
    Drained d = drain(*stream, 1);
    EXPECT_EQ(d.lines, (std::vector<std::string>{"data: event 1", "data: event 2"}));
    ASSERT_EQ(d.errors.size(), 2u);
    EXPECT_TRUE(d.errors[0].display().starts_with("internal error: SSE read error: ")) << d.errors[0].display();
    EXPECT_EQ(d.errors[0], d.errors[1]);
  }
  {
    SCOPED_TRACE("broken connection: the error, then the end");
    auto stream = connect(config(server_->url("/reset-after-head?bytes=10")));
    ASSERT_TRUE(stream.has_value()) << stream.error().display();
    // The limit of 5 is higher than needed: one recorded error then proves that the stream ended
    // by itself and was not cut off by drain.
    Drained d = drain(*stream, 5);
    ASSERT_EQ(d.errors.size(), 1u);
    EXPECT_TRUE(d.errors[0].text().starts_with("SSE read error: ")) << d.errors[0].text();
    EXPECT_FALSE(next(*stream).has_value());
  }
}

}  // namespace
}  // namespace tessark
