/*
 * Checks the reconnect delay formula as a pure function, then drives an SSE client against a local
 * fixture server whose query string scripts each answer: statuses, events, retry values, chunk
 * cuts, held or delayed responses. The client works in the background on a runtime and queues
 * items, which the tests take with recv() from their own thread through block_on. An item is
 * either a line or an error, and an empty optional marks the end of the client. Retry limits are
 * kept small, or the client is closed, so that draining to the end terminates.
 */
#include "http/sse/sse_client.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "core/base64.h"
#include "runtime/runtime.h"
#include "support/fixture_server.h"
#include "support/ports.h"

namespace tessark {
namespace {

using testing::FixtureServer;
using testing::query_escape;

// The wait is initial delay times multiplier to the power (attempt - 1), capped, then scaled by
// 0.75 + 0.5 * jitter, so a jitter of 0.5 leaves it as it is. Attempt 3 with jitter 0.999999 gives
// 1000 * 4 = 4000, times just under 1.25, which is cut down to 4999. Attempt 6 would be 32000 and
// is capped to 30000.
TEST(SseReconnectDelay, BaseJitterAndClamping) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const SseReconnectConfig defaults;
  struct Case {
    const char* name;
    SseReconnectConfig reconnect;
    uint32_t attempt;
    // The server's own retry value replaces the computed backoff whatever the attempt number, but
    // is jittered too: 100 becomes 75 at jitter 0.
    std::optional<uint64_t> retry;
    double jitter;
    uint64_t expected;
  };
  // The last rows guard the conversion from double to uint64_t, which is undefined for values out
  // of range. A negative product (1000 * -2) and the NaN from zero times infinity must come out as
  // 0, and results too large for the type as its maximum.
  const Case cases[] = {
      {"first", defaults, 1, {}, 0.5, 1000},
      {"fifth", defaults, 5, {}, 0.5, 16000},
      {"capped", defaults, 6, {}, 0.5, 30000},
      {"capped far out", defaults, 4'000'000'000u, {}, 0.5, 30000},
      {"25 % below", defaults, 2, {}, 0.0, 1500},
      {"just under 25 % above", defaults, 3, {}, 0.999999, 4999},
      {"server retry beats the cap", defaults, 11, 100, 0.5, 100},
      {"server retry jittered", defaults, 11, 100, 0.0, 75},
      {"server retry 0", defaults, 3, 0, 0.9, 0},
      {"huge server retry saturates", defaults, 1, kMax, 0.999, kMax},
      {"negative multiplier", {10, 1000, 30000, -2.0}, 2, {}, 0.5, 0},
      {"zero times infinity", {10, 0, 30000, std::numeric_limits<double>::infinity()}, 2, {}, 0.5, 0},
      {"huge cap", {10, 1000, kMax, 10.0}, 100, {}, 0.999, kMax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sse_reconnect_delay_ms(c.reconnect, c.attempt, c.retry, c.jitter), c.expected);
  }
}

class SseClientTest : public ::testing::Test {
 protected:
  // One server serves the whole suite. Its request counters and logs are therefore shared state,
  // which SetUp clears before each test so that the counts start from zero.
  static void SetUpTestSuite() { server_ = new FixtureServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { server_->reset(); }

  // The default first delay of 1 ms keeps reconnecting tests quick. Tests that pass 600000 rely on
  // the opposite: if the client really waited out its delay, the test would visibly hang for ten
  // minutes.
  static SseClientConfig config(std::string url, uint32_t max_retries, uint64_t initial_delay_ms = 1) {
    SseClientConfig c;
    c.url = std::move(url);
    c.reconnect = SseReconnectConfig{max_retries, initial_delay_ms, 30000, 2.0};
    return c;
  }

  SseClient start(SseClientConfig c) { return SseClient::create(std::move(c), runtime_.executor()); }

  // Takes one item and blocks until there is one or the client has ended. A failure of block_on
  // itself is recorded as a test failure and then reported as the end, so loops built on this
  // still stop.
  std::optional<SseItem> recv(SseClient& client) {
    auto r = runtime_.block_on(client.recv());
    EXPECT_TRUE(r.has_value());
    return r ? std::move(*r) : std::nullopt;
  }

  // Every item up to the end: lines as they are, errors as their display text in brackets.
  std::vector<std::string> drain(SseClient& client) {
    // Returns only once the client has ended, so the client must run out of retries or be closed
    // first. The brackets keep an error apart from a line with the same text.
    std::vector<std::string> items;
    while (auto item = recv(client)) items.push_back(*item ? **item : "[" + item->error().display() + "]");
    return items;
  }

  static FixtureServer* server_;
  // Belongs to each test anew. Clients are locals of the test bodies, so they are destroyed before
  // the runtime their work runs on.
  Runtime runtime_{2};
};

FixtureServer* SseClientTest::server_ = nullptr;

// Two retries mean three connections. The id has to carry over between them: the first header is
// empty, the second connection sends 2 and gets events 3 and 4, the third sends 4 and ends at 6.
// The id, retry and comment lines take effect or vanish inside the client and do not show up as
// items.
TEST_F(SseClientTest, ResumesWithLastEventIdAndStopsAfterMaxRetries) {
  // Each connection answers its Last-Event-ID, then "retry: 0" (without it the next connection
  // would wait ten minutes) and two events.
  SseClient client = start(config(server_->url("/sse?key=resume&echo_id=1&retry=0&comment=1&events=2"), 2, 600000));
  const std::vector<std::string> expected = {
      "data: last-event-id=",  "data: event 1", "data: event 2",
      "data: last-event-id=2", "data: event 3", "data: event 4",
      "data: last-event-id=4", "data: event 5", "data: event 6",
  };
  EXPECT_EQ(drain(client), expected);
  EXPECT_EQ(server_->count("resume"), 3);
  EXPECT_EQ(client.last_event_id(), "6");
  EXPECT_EQ(client.ready_state(), ReadyState::Closed);
}

// A 204 uses up an attempt without producing an item, while a 503 is reported as an error. Neither
// ends the client early: with one retry the server sees two requests in all three cases.
TEST_F(SseClientTest, StatusesOtherThan200) {
  struct Case {
    std::string statuses;
    std::vector<std::string> items;
  };
  const Case cases[] = {
      {"204,200", {"data: event 1"}},
      {"503,200", {"[HTTP error: status 503, body: ]", "data: event 1"}},
      {"204,204", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statuses);
    server_->reset();
    SseClient client = start(config(server_->url("/sse?key=st&ids=0&events=1&statuses=" + c.statuses), 1));
    EXPECT_EQ(drain(client), c.items);
    EXPECT_EQ(server_->count("st"), 2);
    EXPECT_EQ(client.ready_state(), ReadyState::Closed);
  }
}

TEST_F(SseClientTest, RefusedServerGivesOneErrorPerAttempt) {
  const std::string url = "http://127.0.0.1:" + std::to_string(testing::free_port()) + "/";
  for (uint32_t max_retries : {0u, 2u}) {
    SCOPED_TRACE(max_retries);
    SseClientConfig c = config(url, max_retries);
    c.timeout_ms = 4000;
    SseClient client = start(c);
    // The first attempt is not a retry, so the limits 0 and 2 give one and three errors. A refused
    // connection is reported with the timeout text, which carries the configured limit.
    const std::vector<std::string> expected(max_retries + 1, "[connection timeout after 4000ms]");
    EXPECT_EQ(drain(client), expected);
    EXPECT_EQ(client.ready_state(), ReadyState::Closed);
  }
}

TEST_F(SseClientTest, ReadErrorIsReportedThenReconnects) {
  // The unterminated "data: partial" is lost with its attempt.
  SseClientConfig c = config(server_->url("/sse?text=data%3A%20a%0Adata%3A%20partial&hold=1"), 1);
  // The server holds the response open after its text, so this limit is what breaks off the read.
  // With one retry the whole sequence happens twice, which gives four items: line, error, line,
  // error.
  c.timeout_ms = 500;
  SseClient client = start(c);
  const std::vector<std::string> items = drain(client);
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0], "data: a");
  EXPECT_TRUE(items[1].starts_with("[internal error: SSE read: ")) << items[1];
  EXPECT_EQ(items[2], "data: a");
  EXPECT_EQ(items[3], items[1]);
}

TEST_F(SseClientTest, IdOnlyBecomesTheHeaderWhenItIsAValidValue) {
  using namespace std::string_literals;
  // The s suffix keeps the bytes after the embedded NUL, where a plain literal would be cut off.
  // The ids with a control character or a NUL are ignored and leave the earlier 5 in force; the
  // data lines around them still arrive.
  const std::string body = "id: 5\ndata: one\nid: bad\x01value\nid: nul\0byte\ndata: two\n"s;
  SseClient client = start(config(server_->url("/sse?key=ids&b64=" + query_escape(base64::encode(body))), 1));
  EXPECT_EQ(drain(client), (std::vector<std::string>{"data: one", "data: two", "data: one", "data: two"}));
  const std::string requests = server_->requests("ids");
  EXPECT_NE(requests.find(R"(["last-event-id","5"])"), std::string::npos) << requests;
  EXPECT_EQ(client.last_event_id(), "5");
}

TEST_F(SseClientTest, SplitCharacterArrivesWhole) {
  // The text "data: " takes 6 bytes, the first character bytes 6 to 8 and the second bytes 9 to
  // 12. Cuts at 7 and 11 therefore fall inside both characters.
  const std::string body = "data: \xE2\x82\xAC\xF0\x9F\x98\x80\n";
  SseClient client = start(config(
      server_->url("/sse?b64=" + query_escape(base64::encode(body)) + "&split=7,11&gap=30"), 0));
  EXPECT_EQ(drain(client), std::vector<std::string>{"data: \xE2\x82\xAC\xF0\x9F\x98\x80"});
}

TEST_F(SseClientTest, CloseEndsTheClientAtOnceAndStaysClosed) {
  {
    SCOPED_TRACE("during the delay");
    SseClientConfig c = config("http://127.0.0.1:" + std::to_string(testing::free_port()) + "/", 5, 600000);
    SseClient client = start(c);
    // Taking the first error proves that the attempt is over, so close() then meets the client in
    // its ten minute delay. The next recv() must return the end at once.
    auto first = recv(client);
    ASSERT_TRUE(first.has_value());
    EXPECT_FALSE(first->has_value());
    client.close();
    EXPECT_EQ(client.ready_state(), ReadyState::Closed);
    EXPECT_FALSE(recv(client).has_value());
  }
  {
    SCOPED_TRACE("during an open stream");
    SseClient client = start(config(server_->url("/sse?key=open&events=3&interval=20&hold=1"), 5, 600000));
    std::vector<std::string> lines;
    for (int i = 0; i < 3; ++i) {
      auto item = recv(client);
      ASSERT_TRUE(item && *item);
      lines.push_back(**item);
    }
    EXPECT_EQ(client.ready_state(), ReadyState::Open);
    client.close();
    EXPECT_EQ(client.ready_state(), ReadyState::Closed);
    EXPECT_FALSE(recv(client).has_value());
    // Asked again after recv() because work still under way in the background must not overwrite
    // the closed state.
    EXPECT_EQ(client.ready_state(), ReadyState::Closed);
    EXPECT_EQ(server_->count("open"), 1);
    // The held response is let go: the server sees its request end.
    long inflight = -1;
    // The server notices the dropped connection some time after close(), so its count is polled
    // for up to 200 * 10 ms, about two seconds.
    for (int i = 0; i < 200 && inflight != 0; ++i) {
      inflight = server_->stats().inflight;
      if (inflight != 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(inflight, 0);
  }
  {
    SCOPED_TRACE("while connecting: an answer arriving later cannot reopen it");
    SseClient client = start(config(server_->url("/sse?key=slow&delay=300&hold=1"), 5, 600000));
    client.close();
    EXPECT_EQ(client.ready_state(), ReadyState::Closed);
    EXPECT_FALSE(recv(client).has_value());
    EXPECT_EQ(client.ready_state(), ReadyState::Closed);
  }
}

// Closing stops the reading but does not discard what has been queued: one line is taken before
// close(), the other two come after it, and then the end.
TEST_F(SseClientTest, ItemsQueuedBeforeCloseAreStillReturned) {
  SseClient client = start(config(server_->url("/sse?events=3&ids=0&hold=1"), 0));
  // Wait until the three lines are queued without taking any.
  // The three lines come in one chunk; once the first is taken, give the task a moment to queue
  // the other two.
  auto first = recv(client);
  ASSERT_TRUE(first && *first);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  client.close();
  std::vector<std::string> rest = drain(client);
  EXPECT_EQ(rest, (std::vector<std::string>{"data: event 2", "data: event 3"}));
}

// The bytes the server's /flood response counted under `key` has handed to its socket, once that
// number has stopped growing.
long settled_flood_bytes(const FixtureServer& server, const std::string& key) {
  // No real count equals -1, so at least two samples 200 ms apart are compared before a number
  // counts as settled. After 50 rounds, about ten seconds, the latest one is returned even if it
  // is still growing.
  long last = -1;
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::string body = server.control("/progress/" + key);
    const long now = std::stol(body.substr(body.find(':') + 1));
    if (now == last) return now;
    last = now;
  }
  return last;
}

std::string flood_line(int i) { return "data: " + std::to_string(i) + " " + std::string(100, 'x'); }

// A consumer that stops taking items stops the reading too: the server cannot write more than a
// few socket buffers ahead, and once the consumer goes on every line arrives in order. A close
// then leaves at most the bounded queue to drain.
TEST_F(SseClientTest, AStalledConsumerHoldsTheServerBackAndLosesNothing) {
  // The stream must be far larger than all the buffers between server and consumer, or the server
  // could finish writing and the bound below would prove nothing. The 30000 lines read later are
  // about 3.4 MB, well within these 64 MiB, so the stream does not end first.
  constexpr long kStream = 64L << 20;
  SseClient client = start(config(server_->url("/flood?key=stall&pad=100&bytes=" + std::to_string(kStream)), 0));
  auto first = recv(client);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, flood_line(1));
  const long written = settled_flood_bytes(*server_, "stall");
  EXPECT_LT(written, 24L << 20) << "the server wrote " << written << " bytes to a stalled consumer";
  for (int i = 2; i <= 30000; ++i) {
    auto item = recv(client);
    ASSERT_TRUE(item && *item) << i;
    ASSERT_EQ(**item, flood_line(i));
  }
  client.close();
  // Each queued item is charged at least kSseItemCost against kSseQueuedBytes, which bounds how
  // many can be left; one more is allowed on top.
  EXPECT_LE(drain(client).size(), (kSseQueuedBytes / kSseItemCost) + 1);
}

TEST_F(SseClientTest, OverlongLineIsAReadErrorAndTheRequestCarriesCurlsAccept) {
  // Four MiB without a line feed go past the 1 MiB line cap. No part of the line is delivered,
  // just the error, and since it counts as a read error the one retry follows and fails in the
  // same way.
  SseClient client = start(config(server_->url("/flood?lf=0&bytes=4194304"), 1));
  const std::string error = "[internal error: SSE read: line longer than 1048576 bytes]";
  EXPECT_EQ(drain(client), (std::vector<std::string>{error, error}));

  SseClient echo = start(config(server_->url("/echo"), 0));
  std::vector<std::string> lines = drain(echo);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"(["Accept","*/*"])"), std::string::npos) << lines[0];
}

// Without an executor argument and outside a runtime there is nothing to run the client on. It is
// closed from the start but still holds one error, which any runtime created later can fetch; the
// recv() after that returns the end.
TEST(SseClientOutsideRuntime, ReportsAnErrorAndEnds) {
  SseClientConfig c;
  c.url = "http://127.0.0.1:1/";
  SseClient client = SseClient::create(c);
  EXPECT_EQ(client.ready_state(), ReadyState::Closed);
  Runtime runtime(1);
  auto item = runtime.block_on(client.recv());
  ASSERT_TRUE(item && *item);
  EXPECT_FALSE(item->value().has_value());
  EXPECT_FALSE(runtime.block_on(client.recv())->has_value());
}

}  // namespace
}  // namespace tessark
