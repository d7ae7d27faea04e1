#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "napi/node_api_table.h"
#include "runtime/unbounded_channel.h"

namespace tessark::napi {

// The only link from a JavaScript SSE object to its task: every close() sends a signal, and the
// object's finaliser drops the sender, which ends the channel and closes the stream as well. While
// the task runs its callback keeps the object, so that happens only at the environment's teardown.
using SseCloseChannel = UnboundedChannel<std::monostate>;

// The native object of a JavaScript `JsSseClient`: a reconnecting connection.
class JsSseClient {
 public:
  static constexpr std::string_view kJsName = "JsSseClient";
  static constexpr napi_type_tag kTypeTag{0x3e07c5a1d94b2f86ull, 0x9a1d6e3c4b70f215ull};

  explicit JsSseClient(SseCloseChannel::Sender close) : close_(std::move(close)) {}
  void request_close() const {
    if (close_) close_->send(std::monostate{});
  }

  static napi_value close(napi_env env, napi_callback_info info);

 private:
  std::optional<SseCloseChannel::Sender> close_;
};

// The native object of a JavaScript `JsSseStream`: one response read without reconnecting.
class JsSseStream {
 public:
  static constexpr std::string_view kJsName = "JsSseStream";
  static constexpr napi_type_tag kTypeTag{0xb52f9e0876c4a13dull, 0x64c8f1a27e3d905bull};

  explicit JsSseStream(SseCloseChannel::Sender close) : close_(std::move(close)) {}
  void request_close() const {
    if (close_) close_->send(std::monostate{});
  }

  static napi_value close(napi_env env, napi_callback_info info);

 private:
  std::optional<SseCloseChannel::Sender> close_;
};

// The module functions sseClient(configJson, callback) and sseStream(configJson, callback).
napi_value sse_client(napi_env env, napi_callback_info info);
napi_value sse_stream(napi_env env, napi_callback_info info);

// The messages both hand to their callback: {"type":"Line","data":S}, {"type":"Error","message":S}
// and {"type":"End"}.
std::string sse_line_message(std::string_view line);
std::string sse_error_message(std::string_view message);
std::string sse_end_message();

}  // namespace tessark::napi
