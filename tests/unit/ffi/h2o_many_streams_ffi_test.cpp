/*
 * Starts 300 requests at once through the C interface, first buffered and then streamed, for each
 * of three body sizes, and checks that each one ends with status 200 and its whole body. Every
 * request has a Slot, passed as the user pointer, which leads its callbacks to its own Outcome and
 * to the shared Batch. The callbacks fill in the Outcome and then report to the Batch, and the
 * test thread reads the outcomes only after the last report. Batch and slots live on the test's
 * stack, so they must outlast the callbacks.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base64.h"
#include "support/certs.h"
#include "support/fixture_server.h"
#include "support/h2o_server.h"
#include "tessark.h"

// The C face's buffered and streamed requests, hundreds at once on one client against h2o over
// HTTP/2: each must end by itself, well before h2o closes an idle connection (10 s) and within
// the client's 8 s time-out.
namespace {

using tessark::testing::H2oServer;

constexpr size_t kRequests = 300;
constexpr size_t kBodySizes[] = {65535, 65536, 131072};

// A status of 0 means that no head has arrived yet; the stream callback relies on this to notice a
// second head or a chunk that comes too early.
struct Outcome {
  bool ended = false;
  long status = 0;
  std::string body;
  std::string error;  // the payload of a failure, or what was wrong with the events
};

struct Batch {
  // Sized once and never resized, because the slots point at its elements.
  std::vector<Outcome> outcomes = std::vector<Outcome>(kRequests);
  std::mutex mu;
  std::condition_variable cv;
  size_t left = kRequests;

  // Counts a request down once. A second end is noted as an error and leaves the count alone, or
  // the batch would seem finished while another request was still running.
  void end(Outcome& o) {
    std::lock_guard lk(mu);
    if (std::exchange(o.ended, true)) {
      o.error = "ended twice";
      return;
    }
    // Notifying with the lock held keeps the waiter from leaving wait() and destroying the
    // condition variable during the call.
    if (--left == 0) cv.notify_all();
  }
  void wait() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return left == 0; });
  }
};

struct Slot {
  Batch* batch;
  Outcome* outcome;
};

// The value of a base64 member ("name":"...") of a payload; nothing when absent or malformed.
std::optional<std::string> base64_member(std::string_view json, std::string_view name) {
  // Includes the colon and the opening quote, so the search stops right before the value. The
  // value then runs to the next quote, which is enough because base64 contains neither quotes nor
  // backslashes.
  const std::string key = "\"" + std::string(name) + "\":\"";
  auto at = json.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  at += key.size();
  auto end = json.find('"', at);
  if (end == std::string_view::npos) return std::nullopt;
  return tessark::base64::decode(json.substr(at, end - at));
}

void on_result(char* type, char* data, size_t len, void* user_data) {
  auto* slot = static_cast<Slot*>(user_data);
  Outcome& o = *slot->outcome;
  std::string_view json(data, len);
  if (std::strcmp(type, "http_result") != 0 || json.find("\"error\"") != std::string_view::npos) {
    o.error = std::string(type) + " " + std::string(json);
  } else if (auto body = base64_member(json, "body_base64")) {
    o.status = tessark::testing::json_number(json, "status");
    o.body = std::move(*body);
  } else {
    o.error = "no body in " + std::string(json);
  }
  // The view points into data, so this must follow its last use; the outcome keeps copies. end()
  // comes after it, since the test may finish and take the slot with it once the last request is
  // counted.
  tessark_free_event_data(type, data);
  slot->batch->end(o);
}

void on_stream_event(char* type, char* data, size_t len, void* user_data) {
  auto* slot = static_cast<Slot*>(user_data);
  Outcome& o = *slot->outcome;
  const std::string_view kind(type);
  const std::string_view json(data, len);
  // Settled here because kind points into type, which is freed before the answer is needed at the
  // bottom.
  const bool ends = kind == "stream_done" || kind == "stream_error";
  if (o.ended) {
    // Only a wrong sequence gets here; the batch has counted this request already.
  } else if (kind == "stream_headers") {
    if (o.status != 0) o.error = "a second head";
    o.status = tessark::testing::json_number(json, "status");
  } else if (kind == "stream_chunk") {
    auto bytes = base64_member(json, "data_base64");
    if (o.status == 0) o.error = "a chunk before the head";
    if (bytes) o.body += *bytes;
    else o.error = "bad chunk " + std::string(json);
  } else if (kind == "stream_error") {
    o.error = std::string(json);
  } else if (kind != "stream_done") {
    o.error = "unexpected event " + std::string(kind);
  }
  // Every event is freed, including those ignored or found wrong above.
  tessark_free_event_data(type, data);
  if (ends) slot->batch->end(o);
}

// One server serves the whole suite, while each round of the test makes a client of its own.
class H2oManyStreamsFfi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new H2oServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  static uint64_t make_client() {
    const std::string config = R"({"base_url":")" + server_->origin() +
                               R"(","max_concurrency":0,"response_timeout_ms":8000,"connect_timeout_ms":5000,)" +
                               R"("tls":{"ca_cert_path":")" + tessark::testing::Certs::get().ca_cert().string() +
                               R"("}})";
    return tessark_http_client_create(config.c_str());
  }

  // Gives one summary with the details of the first failure, instead of up to 300 messages that
  // could each carry a whole body.
  static void expect_all_complete(const Batch& batch, size_t size) {
    const std::string expected = tessark::testing::fixture_bytes(size);
    size_t failed = 0;
    std::string first_failure;
    for (size_t i = 0; i < batch.outcomes.size(); ++i) {
      const Outcome& o = batch.outcomes[i];
      if (o.ended && o.error.empty() && o.status == 200 && o.body == expected) continue;
      if (failed++ == 0) {
        first_failure = "request " + std::to_string(i) + ": status " + std::to_string(o.status) + ", " +
                        std::to_string(o.body.size()) + " bytes, " + o.error;
      }
    }
    EXPECT_EQ(failed, 0u) << "first: " << first_failure;
  }

  static H2oServer* server_;
};

H2oServer* H2oManyStreamsFfi::server_ = nullptr;

TEST_F(H2oManyStreamsFfi, BufferedGetsAndStreamsAllEndWithTheirWholeBody) {
  for (bool streamed : {false, true}) {
    for (size_t size : kBodySizes) {
      SCOPED_TRACE(std::string(streamed ? "tessark_http_execute_stream" : "tessark_http_get") + ", body " +
                   std::to_string(size));
      uint64_t client = make_client();
      ASSERT_NE(client, 0u);
      Batch batch;
      std::vector<Slot> slots;
      // All slots are in place before the first request takes the address of one; a later
      // push_back could move them.
      for (auto& o : batch.outcomes) slots.push_back({&batch, &o});
      const std::string path_text = H2oServer::file_path(size);
      const tessark_slice path{reinterpret_cast<const uint8_t*>(path_text.data()), path_text.size()};
      const tessark_slice get{reinterpret_cast<const uint8_t*>("GET"), 3};
      const tessark_slice none{nullptr, 0};
      for (auto& slot : slots) {
        if (streamed) {
          EXPECT_NE(tessark_http_execute_stream(client, get, path, none, none, nullptr, 0, on_stream_event, &slot), 0u);
        } else {
          tessark_http_get(client, path, nullptr, 0, on_result, &slot);
        }
      }
      // Must come before the destroy: events for a destroyed client are dropped, and a request
      // whose end is dropped would leave the count above zero and this wait without an end.
      batch.wait();
      tessark_http_client_destroy(client);
      expect_all_complete(batch, size);
    }
  }
}

}  // namespace
