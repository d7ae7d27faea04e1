/*
 * Pins down the exact text that stream and SSE events are turned into, and the rule that a sink
 * delivers nothing after its last event. Payloads are compared as whole strings, so key order and
 * escaping count too. The sink test drives a StreamEventSink by hand and collects what its
 * callback gets in a Received.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "ffi/sse_ffi.h"
#include "ffi/stream_event_sink.h"

namespace tessark::ffi {
namespace {

TEST(StreamEventPayload, EachKindHasItsNameAndSortedKeys) {
  const struct {
    StreamEvent event;
    const char* name;
    const char* json;
  } cases[] = {
      {StreamEvent::make_headers(404, {{"x-b", "2"}, {"content-type", "a\"b"}}), "stream_headers",
       R"({"headers":{"content-type":"a\"b","x-b":"2"},"request_id":18446744073709551615,"status":404})"},
      {StreamEvent::make_chunk("\xff"), "stream_chunk", R"({"data_base64":"/w==","request_id":18446744073709551615})"},
      {StreamEvent::make_chunk(""), "stream_chunk", R"({"data_base64":"","request_id":18446744073709551615})"},
      {StreamEvent::make_done(), "stream_done", R"({"request_id":18446744073709551615})"},
      {StreamEvent::make_error("line\nbreak"), "stream_error",
       R"({"error":"line\nbreak","request_id":18446744073709551615})"},
  };
  for (const auto& c : cases) {
    // The largest id shows that all its digits are kept: a double would round 18446744073709551615
    // up to 18446744073709551616.
    StreamEventPayload p = stream_event_payload(c.event, UINT64_MAX);
    EXPECT_EQ(p.event_type, c.name);
    EXPECT_EQ(p.json, c.json);
  }
}

struct Received {
  std::vector<std::pair<std::string, std::string>> events;
};

void record(char* type, char* data, size_t, void* user_data) {
  // The pair's strings copy both texts, so the callback can free the buffers it was handed
  // straight away.
  static_cast<Received*>(user_data)->events.emplace_back(type, data);
  std::free(type);
  std::free(data);
}

TEST(StreamEventSink, NothingFollowsTheLastEventAndAFaultEndsAnOpenStream) {
  Received got;
  StreamEventSink sink(1u << 30, 7, record, &got);
  sink.emit(StreamEvent::make_chunk("ab"));
  EXPECT_FALSE(sink.ended());
  sink.end_with_fault("boom");
  EXPECT_TRUE(sink.ended());
  // The fault has already ended the stream, so neither this event nor the second fault is
  // delivered: only the chunk and the "boom" error are left.
  sink.emit(StreamEvent::make_done());
  sink.end_with_fault("again");
  ASSERT_EQ(got.events.size(), 2u);
  EXPECT_EQ(got.events[1].first, "stream_error");
  EXPECT_EQ(got.events[1].second, R"({"error":"internal error: stream task failed: boom","request_id":7})");
}

TEST(SseEventJson, DataComesBeforeTypeAndTextIsEscaped) {
  EXPECT_EQ(sse_event_json("open", ""), R"({"data":"","type":"open"})");
  EXPECT_EQ(sse_event_json("data", "data: \"q\"\t\x01"), R"({"data":"data: \"q\"\t\u0001","type":"data"})");
}

}  // namespace
}  // namespace tessark::ffi
