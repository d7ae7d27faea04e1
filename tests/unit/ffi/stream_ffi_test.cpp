/*
 * Runs four streams through the exported C functions, each ending in its own way, and checks that
 * a stream's id has left the client by the time its last event arrives. The callback gets a
 * StreamEnd as user data, waits for the test to store the id, tries to cancel from inside the last
 * event and then fulfils a promise. The test waits on that promise before it reads what the
 * callback recorded.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "ffi/ffi_registries.h"
#include "http/client/http_client.h"
#include "support/fixture_server.h"
#include "support/ports.h"
#include "tessark.h"

namespace tessark {

struct HttpClientProbe {
  static HttpClient::Diagnostics of(const HttpClient& client) { return client.diagnostics(); }
};

namespace ffi {
namespace {

struct StreamEnd {
  uint64_t handle = 0;
  // Zero means not known yet. The test thread stores the id after the export returns, while the
  // callback may already be running on another thread, hence the atomic.
  std::atomic<uint64_t> id{0};
  std::string last_type;
  int cancel_on_last = 1;  // what cancelling the stream answered from inside its last event
  std::promise<void> ended;
};

void on_stream_event(char* type, char* data, size_t, void* user_data) {
  auto* end = static_cast<StreamEnd*>(user_data);
  const bool last = std::strcmp(type, "stream_done") == 0 || std::strcmp(type, "stream_error") == 0;
  if (last) {
    // The id is stored as soon as the export returns it.
    while (end->id.load() == 0) std::this_thread::yield();
    end->cancel_on_last = tessark_http_cancel_request(end->handle, end->id.load());
    end->last_type = type;
  }
  tessark_free_event_data(type, data);
  // Comes last because the waiting test may destroy the StreamEnd once the promise is fulfilled.
  // The flag was worked out earlier, since type has been freed by now.
  if (last) end->ended.set_value();
}

// Every way a stream ends takes its id out of the client's table before the last event is
// delivered: cancelling it then answers -1, as for an ended identified request.
TEST(ExecuteStreamExport, AnEndedStreamLeavesTheTableOfActiveRequests) {
  testing::FixtureServer server(testing::FixtureMode::Http);
  const std::string config = R"({"base_url":")" + server.origin() + "\"}";
  const uint64_t handle = tessark_http_client_create(config.c_str());
  ASSERT_NE(handle, 0u);
  auto client = http_clients().get(handle);
  ASSERT_TRUE(client);
  const std::string refused = "http://127.0.0.1:" + std::to_string(testing::free_port()) + "/";
  const struct {
    const char* what;
    std::string url;
    bool cancel;
    const char* last_type;
  } cases[] = {
      {"done", "/bytes/3000?chunk=100", false, "stream_done"},
      {"error status", "/status/404?body=no", false, "stream_done"},
      {"connection refused", refused, false, "stream_error"},
      {"cancelled", "/stall-before-head", true, "stream_error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh one for each case: a promise can be fulfilled only once, and the id must start at
    // zero again.
    StreamEnd end;
    end.handle = handle;
    const tessark_slice method{reinterpret_cast<const uint8_t*>("GET"), 3};
    const tessark_slice url{reinterpret_cast<const uint8_t*>(c.url.data()), c.url.size()};
    const uint64_t id = tessark_http_execute_stream(handle, method, url, {nullptr, 0}, {nullptr, 0}, nullptr, 0,
                                                    on_stream_event, &end);
    ASSERT_NE(id, 0u);
    if (c.cancel) {
      // The stalled request is still active, so this first cancel answers 0; the same call after
      // the end answers -1.
      EXPECT_EQ(tessark_http_cancel_request(handle, id), 0);
    }
    end.id.store(id);
    ASSERT_EQ(end.ended.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(end.last_type, c.last_type);
    EXPECT_EQ(end.cancel_on_last, -1);
    EXPECT_EQ(tessark_http_cancel_request(handle, id), -1);
    EXPECT_EQ(HttpClientProbe::of(*client).active_requests, 0u);
  }
  client.reset();
  tessark_http_client_destroy(handle);
}

}  // namespace
}  // namespace ffi
}  // namespace tessark
