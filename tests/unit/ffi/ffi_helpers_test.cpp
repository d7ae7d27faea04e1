/*
 * Checks the helpers between the C interface and the engine, in both directions. Bytes from the
 * caller are validated on the way in, and a refusal names the argument. Results, errors and
 * metrics go out as JSON text, which a callback receives in buffers it must hand back through
 * tessark_free_event_data. Payloads assembled directly are compared with what json::Writer
 * produces for the same values. The last tests cover the numbering of handles and the reuse of
 * released text buffers.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/base64.h"
#include "core/handle_registry.h"
#include "core/json_writer.h"
#include "ffi/event_delivery.h"
#include "ffi/ffi_arguments.h"
#include "ffi/ffi_json.h"
#include "ffi/ffi_registries.h"
#include "ffi/library_text.h"
#include "ffi/request_method.h"
#include "tessark.h"

namespace tessark::ffi {
namespace {

using Headers = std::map<std::string, std::string>;

// Borrows the bytes, so the text must outlive the slice. The length comes from the view, which
// lets a NUL inside the text through.
tessark_slice slice(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(ReadHeadersArgument, TextsThatAreNoObjectOfStringsAreRefused) {
  // Blank text, values that are no object, a number or an object as a value, a trailing comma,
  // text after the object, a lone surrogate and a byte that is not UTF-8. Blanks are refused
  // although an empty text counts as absent.
  const char* cases[] = {
      "   ",
      "null",
      "[]",
      R"({"a":"1","n":2})",
      R"({"a":"1",})",
      R"({"a":"1"} x)",
      R"({"a":"1"}{})",
      R"({"a":"\ud800"})",
      "{\"a\":\"\xff\"}",
      R"({"a":{"b":"c"}})",
  };
  for (const char* text : cases) {
    auto read = read_headers_argument(text);
    ASSERT_FALSE(read.has_value()) << text;
    // Names the argument, never its bytes (which may hold credentials).
    EXPECT_TRUE(read.error().starts_with("Invalid headers_json argument: ")) << read.error();
    // Every object above has the key "a", so finding it quoted in the message would mean that the
    // input was echoed.
    EXPECT_EQ(read.error().find("\"a\""), std::string::npos) << read.error();
  }
}

TEST(ReadHeadersArgument, AbsentGivesNoneAndObjectsOfStringsAreRead) {
  EXPECT_EQ(read_headers_argument(nullptr), Headers{});
  EXPECT_EQ(read_headers_argument(""), Headers{});
  // White space around the object and between its parts is skipped, and the escaped quote in the
  // value is decoded.
  EXPECT_EQ(read_headers_argument(" \t\r\n{\"X-A\":\"1\", \"b\" : \"x\\\"y\"}\n "),
            (Headers{{"X-A", "1"}, {"b", "x\"y"}}));
  // Of two equal names the later one wins.
  EXPECT_EQ(read_headers_argument(R"({"k":"first","k":"second"})"), (Headers{{"k", "second"}}));
  EXPECT_EQ(read_headers_argument("{}"), Headers{});
}

TEST(TextArguments, AbsentIsNoneAndUnreadableIsRefusedByName) {
  // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is no continuation byte; those run from 0x80 to
  // 0xBF.
  const uint8_t bad[] = {'G', 0xC3, 0x28};
  // A null pointer or a zero length is enough to mean absent; with a null pointer the length of 5
  // must not be believed.
  EXPECT_EQ(read_text_argument({nullptr, 5}, "url").value(), std::optional<std::string>());
  EXPECT_EQ(read_text_argument({reinterpret_cast<const uint8_t*>("x"), 0}, "url").value(), std::optional<std::string>());
  // Exactly the given bytes: no terminator is looked for.
  EXPECT_EQ(read_text_argument({slice("/pathXXX").ptr, 5}, "url").value(), std::optional<std::string>("/path"));
  EXPECT_EQ(read_text_argument({bad, sizeof bad}, "method").error(), "Invalid method argument: not valid UTF-8");
  // The explicit length carries the NUL into the view. Made from the literal alone, the view would
  // end after "/a".
  EXPECT_EQ(read_text_argument(slice(std::string_view("/a\0b", 4)), "url").error(),
            "Invalid url argument: contains a NUL byte");
  EXPECT_EQ(read_c_text_argument(nullptr, "method").value(), std::optional<std::string>());
  EXPECT_EQ(read_c_text_argument("", "method").value(), std::optional<std::string>());
  EXPECT_EQ(read_c_text_argument("P\xffT", "method").error(), "Invalid method argument: not valid UTF-8");
  // The probe URL of the quality exports still falls back.
  EXPECT_EQ(c_str_or_default({bad, sizeof bad}, "d"), "d");
  // The very bytes refused as text come back unchanged here, since this helper does not check
  // them.
  EXPECT_EQ(slice_bytes({bad, sizeof bad}), std::string("G\xC3\x28", 3));
}

TEST(RequestMethod, FullUnicodeUpperCasing) {
  // When expected is empty, unsupported holds the upper-cased method that must come back as the
  // error.
  struct Case {
    std::string_view method;
    std::optional<HttpMethod> expected;
    std::string unsupported;
  } cases[] = {
      {"get", HttpMethod::Get, ""},
      {"Patch", HttpMethod::Patch, ""},
      {"delete", HttpMethod::Delete, ""},
      {"po\xC5\xBFt", HttpMethod::Post, ""},  // U+017F LONG S upper-cases to S
      {"trace", std::nullopt, "TRACE"},
      {"stra\xC3\x9F" "e", std::nullopt, "STRASSE"},
      {" get", std::nullopt, " GET"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_request_method(c.method);
    if (c.expected) {
      ASSERT_TRUE(parsed.has_value()) << parsed.error();
      EXPECT_EQ(*parsed, *c.expected);
    } else {
      ASSERT_FALSE(parsed.has_value());
      // The error is the bare upper-cased name. The sharp s becomes two letters, so six letters
      // turn into the seven of "STRASSE", and " get" keeps its blank because nothing is trimmed.
      EXPECT_EQ(parsed.error(), c.unsupported);
    }
  }
}

TEST(RequestMethod, MultipartTakesOnlyExactPutAndPatch) {
  EXPECT_EQ(multipart_method("PUT"), HttpMethod::Put);
  EXPECT_EQ(multipart_method("PATCH"), HttpMethod::Patch);
  // Case matters here, unlike in parse_request_method: "put" is not PUT and falls back to Post, as
  // do unknown, empty and null methods.
  for (const char* other : {"put", "GET", "DELETE", ""}) EXPECT_EQ(multipart_method(other), HttpMethod::Post);
  EXPECT_EQ(multipart_method(nullptr), HttpMethod::Post);
  // Text that is not UTF-8 gets an error instead of the fallback.
  EXPECT_FALSE(multipart_method("\xff").has_value());
}

TEST(HttpResultJson, PayloadsAreSortedCompactMaps) {
  HttpResponse response;
  response.status = 200;
  // Three bytes make exactly four base64 characters, "AP8B", without padding. The leading NUL
  // shows that the length comes from the string and not from a terminator.
  response.body = std::string("\x00\xff\x01", 3);
  response.elapsed_ms = 12;
  response.headers = {{"x-b", "2"}, {"content-type", "a\"b"}};
  EXPECT_EQ(http_result_json(Result<HttpResponse>(response)).view(),
            R"({"body_base64":"AP8B","elapsed_ms":12,"headers":{"content-type":"a\"b","x-b":"2"},"status":200})");
  // The id takes its sorted place, between headers and status.
  EXPECT_EQ(http_result_json(ExecuteOutcome{7, response, false}).view(),
            R"({"body_base64":"AP8B","elapsed_ms":12,"headers":{"content-type":"a\"b","x-b":"2"},)"
            R"("request_id":7,"status":200})");

  // An HTTP error is reported in the shape of a response, not as an "error" member: its text
  // becomes the body, with no headers and an elapsed time of 0.
  const Result<HttpResponse> not_found = fail(TessarkError::http_error(404, "nope"));
  EXPECT_EQ(http_result_json(not_found).view(), R"({"body_base64":"bm9wZQ==","elapsed_ms":0,"headers":{},"status":404})");
  EXPECT_EQ(http_result_json(ExecuteOutcome{3, not_found, false}).view(),
            R"({"body_base64":"bm9wZQ==","elapsed_ms":0,"headers":{},"request_id":3,"status":404})");

  response.body.clear();
  response.headers.clear();
  EXPECT_EQ(http_result_json(Result<HttpResponse>(response)).view(),
            R"({"body_base64":"","elapsed_ms":12,"headers":{},"status":200})");
}

// The payload is written straight into its final buffer; it must read exactly as the JSON writer
// would have written it, whatever the body's length modulo 3 and however wide the numbers.
TEST(HttpResultJson, DirectTextMatchesTheWriter) {
  // The reference text, with the keys given in sorted order by hand. The headers come from
  // headers_to_json itself, so their quoting is not proved here; the header tests below compare it
  // with the writer.
  auto written = [](const HttpResponse& r, std::optional<uint64_t> id) {
    json::Writer w;
    w.begin_object().key("body_base64").string(base64::encode(r.body)).key("elapsed_ms").unsigned_integer(r.elapsed_ms);
    w.key("headers").raw(headers_to_json(r.headers));
    if (id) w.key("request_id").unsigned_integer(*id);
    w.key("status").unsigned_integer(r.status).end_object();
    return w.take();
  };
  std::string big(1 << 20, '\0');
  // The bytes begin 0, 16, 32, 49, so a piece copied to the wrong place changes the text, which a
  // body of one repeated byte would hide.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) >> 3);
  // The short lengths cover every remainder modulo 3, that is no padding, two padding signs and
  // one. 65535 leaves 0; 65536 and 1 << 20 leave 1.
  for (size_t length : {0, 1, 2, 3, 4, 5, 6, 7, 65535, 65536, 1 << 20}) {
    HttpResponse r;
    r.status = length % 2 ? 599 : 200;
    r.body = big.substr(0, length);
    // The largest value has 20 digits, the most that a 64-bit number can need in the buffer. The
    // id below is as wide at length 0.
    r.elapsed_ms = length == 7 ? UINT64_MAX : length;
    if (length % 3 == 1) r.headers = {{"a", "\u00e9\x01"}, {"z", ""}};
    LibraryText plain = http_result_json(Result<HttpResponse>(r));
    EXPECT_EQ(plain.view(), written(r, std::nullopt)) << length;
    // Holds only if a terminator follows the last character and no NUL stands earlier in the text.
    EXPECT_EQ(std::strlen(plain.data()), plain.size()) << length;
    EXPECT_EQ(http_result_json(ExecuteOutcome{UINT64_MAX - length, r, false}).view(), written(r, UINT64_MAX - length))
        << length;
  }
}

// The headers object, alone and in a result, reads as json::Writer writes it.
void expect_headers_as_the_writer_writes(const std::map<std::string, std::string>& map) {
  json::Writer w;
  w.begin_object();
  // The map yields its names in sorted order, which is the order the payload must have.
  for (const auto& [name, value] : map) w.key(name).string(value);
  w.end_object();
  EXPECT_EQ(headers_to_json(map), w.text());
  HttpResponse r;
  r.status = 200;
  r.headers = map;
  // The search text includes the neighbouring members, so the object must match from end to end
  // with nothing between it and the status.
  EXPECT_NE(http_result_json(Result<HttpResponse>(r)).view().find(",\"headers\":" + w.text() + ",\"status\":200}"),
            std::string_view::npos);
}

// Plain header texts skip the writer's quoting; every other must come out as the writer quotes it.
TEST(HttpResultJson, HeadersReadAsTheWriterWritesThem) {
  const std::string texts[] = {"",         "plain-value", "a\"b",  "back\\slash", "tab\there", "\x01\x1f",
                               "del\x7f",  "\u00e9t\u00e9", "\xff\xfe", std::string(300, 'v'), "~ !#}",
                               std::string("nul\0in", 6)};
  std::map<std::string, std::string> headers;
  // Runs on through all the loops below. In the first, modulo 7, it puts the twelve values of a
  // name on seven keys, so later values replace earlier ones; afterwards the whole number keeps
  // the keys apart.
  size_t i = 0;
  for (const auto& name : texts)
    for (const auto& value : texts) headers.insert_or_assign(name + std::to_string(i++ % 7), value);
  // Each byte that needs care, and its plain neighbours, at every place of a long text.
  for (char c : {'\x01', '\x1f', ' ', '!', '"', '#', '[', '\\', ']', '~', '\x7f', '\x80', '\xc3', '\xff', '\t', '\0'})
    for (size_t at = 0; at < 20; ++at) {
      std::string text(20, 'a');
      text[at] = c;
      // Each text serves once as a value and once as part of a name, as both have to be quoted.
      headers.insert_or_assign("k" + std::to_string(i++), text);
      headers.insert_or_assign(text + std::to_string(i++), "v");
    }
  for (const auto& map : {std::map<std::string, std::string>{}, std::map<std::string, std::string>{{"a", "1"}}, headers})
    expect_headers_as_the_writer_writes(map);
}

// Plain texts are copied straight into the payload, in words: every length around their widths.
TEST(HttpResultJson, PlainHeadersOfEveryShortLengthReadAsTheWriterWritesThem) {
  std::map<std::string, std::string> headers;
  // Values run from 0 to 20 characters and names from 1 to 21, so the two never have the same
  // length within a header.
  for (size_t n = 0; n <= 20; ++n) headers.emplace(std::string(n, 'k') + "!", std::string(n, 'v'));
  expect_headers_as_the_writer_writes(headers);
}

TEST(HttpResultJson, CancellationIsTheEnginesVerdictNotTheText) {
  const Result<HttpResponse> cancelled = fail(TessarkError::internal("request cancelled"));
  EXPECT_EQ(http_result_json(cancelled).view(), R"({"error":"internal error: request cancelled"})");
  // The same error as above, but with the outcome's flag set: the flag selects the cancelled
  // payload and the error text is dropped.
  EXPECT_EQ(http_result_json(ExecuteOutcome{9, cancelled, true}).view(), R"({"request_id":9,"type":"cancelled"})");

  // A host name containing the word must still be reported as an error.
  const Result<HttpResponse> dns = fail(TessarkError::dns_error("cancelled.example", "no\nrecord"));
  EXPECT_EQ(http_result_json(ExecuteOutcome{4, dns, false}).view(),
            R"({"error":"DNS resolution failed for cancelled.example: no\nrecord","request_id":4})");
  EXPECT_EQ(task_fault_json(5, "boom"), R"({"error":"internal error: request task failed: boom","request_id":5})");
  // Without an id the member is left out, and with an empty detail the colon goes too.
  EXPECT_EQ(task_fault_json(std::nullopt, ""), R"({"error":"internal error: request task failed"})");
  EXPECT_EQ(error_result_json("a\"b\nc\x01/"), R"({"error":"a\"b\nc\u0001/"})");
}

TEST(ControlJson, MetricsInFixedOrderAndBreakerStates) {
  // The order is fixed and not alphabetical: the success rate comes before the average latency. A
  // rate of zero keeps its decimal, as 0.0.
  EXPECT_EQ(metrics_json(MetricsSnapshot{}),
            R"({"http_requests":0,"http_success_rate":0.0,"http_avg_latency_us":0,"http_retries":0,)"
            R"("ws_connect_success_rate":0.0,"ws_disconnects":0,"ws_messages_sent":0,"ws_messages_received":0,)"
            R"("cb_open_count":0,"queue_timeouts":0})");
  MetricsSnapshot m;
  m.http_requests = 4;
  m.http_success_rate = 0.75;
  m.http_avg_latency_us = 1234;
  m.http_retries = 2;
  m.ws_connect_success_rate = 1e-6;
  m.queue_timeouts = 4294967295u;
  EXPECT_EQ(metrics_json(m),
            R"({"http_requests":4,"http_success_rate":0.75,"http_avg_latency_us":1234,"http_retries":2,)"
            R"("ws_connect_success_rate":1e-6,"ws_disconnects":0,"ws_messages_sent":0,"ws_messages_received":0,)"
            R"("cb_open_count":0,"queue_timeouts":4294967295})");

  EXPECT_EQ(circuit_breaker_state_json(CircuitState::Closed), "\"Closed\"");
  EXPECT_EQ(circuit_breaker_state_json(CircuitState::Open), "\"Open\"");
  EXPECT_EQ(circuit_breaker_state_json(CircuitState::HalfOpen), "\"HalfOpen\"");
  // No state at all gives an object, where a known state gives a bare JSON string.
  EXPECT_EQ(circuit_breaker_state_json(std::nullopt), R"({"state":"disabled"})");
}

// Holds a copy of the latest event, while calls counts all of them.
struct Received {
  std::string type, data;
  size_t len = 0;
  int calls = 0;
};

// The callback owns both texts and has to free them, so it copies them first. They are copied as C
// strings: a NUL left inside would cut the copy short and make it disagree with len.
void record(char* type, char* data, size_t len, void* user) {
  auto* r = static_cast<Received*>(user);
  r->type = type;
  r->data = data;
  r->len = len;
  ++r->calls;
  tessark_free_event_data(type, data);
}

TEST(Delivery, StripsNulBytesAndHonoursTheDestroyedSet) {
  Received r;
  // Ten bytes with one NUL among them go in; nine arrive, and the reported length is that of the
  // stripped text.
  deliver_event(&record, std::string_view("ev\0t", 4), std::string("{\"a\":\0\"b\"}", 10), &r);
  EXPECT_EQ(r.type, "evt");
  EXPECT_EQ(r.data, "{\"a\":\"b\"}");
  EXPECT_EQ(r.len, r.data.size());

  // Without a callback there is nobody to tell: the call returns and the count stays at 1.
  deliver_event(nullptr, "x", "{}", &r);
  EXPECT_EQ(r.calls, 1);

  // Handles far above any a test creates.
  const uint64_t live = 1u << 30, gone = live + 1;
  destroyed_http_handles().mark_destroyed(gone);
  // Marking a handle a second time changes nothing.
  destroyed_http_handles().mark_destroyed(gone);
  // Dropped before it reaches the callback, so the count stays at 1; the neighbouring handle, not
  // marked, still gets its event.
  deliver_http_event(gone, &record, "http_result", "{}", &r);
  EXPECT_EQ(r.calls, 1);
  deliver_http_event(live, &record, "http_result", "{}", &r);
  EXPECT_EQ(r.calls, 2);

  tessark_free_event_data(nullptr, nullptr);
  tessark_free_result(nullptr);
  tessark_result empty{42, nullptr};
  // The struct lives on the stack: the call may free what it points to, but not the struct itself,
  // and it leaves the code alone.
  tessark_free_result(&empty);
  EXPECT_EQ(empty.code, 42);
}

TEST(HandleRegistry, ConcurrentInsertsGetDistinctNumbersFromOne) {
  HandleRegistry<int> registry;
  constexpr int kThreads = 8, kEach = 200;
  std::vector<std::vector<uint64_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // Each thread writes only to its own vector, and the outer one was sized beforehand, so the
      // registry is the only thing the threads contend for.
      for (int i = 0; i < kEach; ++i) got[t].push_back(registry.insert(std::make_shared<int>(t)));
    });
  for (auto& th : threads) th.join();
  std::set<uint64_t> all;
  for (auto& v : got) all.insert(v.begin(), v.end());
  // 1600 distinct numbers with 1 the lowest and 1600 the highest leave no room for a gap.
  ASSERT_EQ(all.size(), size_t{kThreads * kEach});
  EXPECT_EQ(*all.begin(), 1u);
  EXPECT_EQ(*all.rbegin(), uint64_t{kThreads * kEach});

  auto held = registry.get(1);
  registry.remove(1);
  // Removing a number that is already gone does nothing.
  registry.remove(1);
  EXPECT_EQ(registry.get(1), nullptr);
  ASSERT_NE(held, nullptr);  // a holder keeps the object past its removal
  // Number 1 is free again but is not reused: the next one is 1601, so an old handle cannot come
  // to mean a new object.
  EXPECT_EQ(registry.insert(std::make_shared<int>(0)), uint64_t{kThreads * kEach + 1});
  EXPECT_EQ(registry.get(0), nullptr);
}

// Large texts released by the caller are kept for the next ones: a kept block must only ever
// serve one live text, and be large enough for it, whatever order sizes come and go in.
TEST(LibraryTextTest, LargeTextsReleasedAndTakenAgainStayWhole) {
  const size_t sizes[] = {40000, 100000, 33000, 900000, 2000000, 65536, 65536, 200, 1048576, 40000};
  std::vector<LibraryText> live;
  // From the second round on, allocations can meet the blocks that the round before released.
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 0; i < std::size(sizes); ++i) {
      LibraryText t = LibraryText::allocate(sizes[i]);
      // Each size has its own letter, from 'a' to 'j', so two live texts sharing a block would
      // show as wrong letters in one of them.
      std::memset(t.data(), 'a' + static_cast<int>(i), sizes[i]);
      live.push_back(std::move(t));
      // Release every other one at once, so that blocks are taken while others are still held.
      if (i % 2 == 1) {
        // The text pushed just before this one: at i = 1 the 40000 bytes go while the 100000 stay.
        LibraryText& gone = live[live.size() - 2];
        tessark_free_event_data(nullptr, gone.release());
      }
    }
    for (size_t i = 0; i < live.size(); ++i) {
      // A released text stays in the vector as an empty one, so the index still leads to the right
      // size and letter.
      if (live[i].empty()) continue;
      const size_t k = i % std::size(sizes);
      ASSERT_EQ(live[i].size(), sizes[k]);
      EXPECT_EQ(live[i].view(), std::string(sizes[k], static_cast<char>('a' + k))) << round << " " << i;
      // The terminator lies one past the size and must be there in a reused block too.
      EXPECT_EQ(live[i].data()[sizes[k]], '\0');
    }
    for (auto& t : live) tessark_free_event_data(nullptr, t.release());
    live.clear();
  }
}

}  // namespace
}  // namespace tessark::ffi
