#include "napi/js_sse.h"

#include <memory>
#include <string>
#include <utility>

#include <asio.hpp>

#include "core/json_writer.h"
#include "core/sse_config.h"
#include "http/sse/sse_client.h"
#include "http/sse/sse_stream.h"
#include "napi/call_frame.h"
#include "napi/js_class.h"
#include "napi/js_convert.h"
#include "napi/js_event_callback.h"
#include "napi/js_runtime.h"
#include "napi/module_env.h"
#include "napi/module_registry.h"
#include "runtime/race.h"

namespace tessark::napi {
namespace {

const RegisterFunction kSseClientFunction{kStepSseClientFunction, "sseClient", &sse_client};
const RegisterFunction kSseStreamFunction{kStepSseStreamFunction, "sseStream", &sse_stream};
const RegisterClass kSseClientClass{kStepSseClientClass, "JsSseClient"};
const RegisterClass kSseStreamClass{kStepSseStreamClass, "JsSseStream"};
const RegisterClass kSseClientClose{kStepSseClientClose, "JsSseClient", {{"close", &JsSseClient::close}}};
const RegisterClass kSseStreamClose{kStepSseStreamClose, "JsSseStream", {{"close", &JsSseStream::close}}};

std::string message(std::string_view type, const char* field, std::string_view value) {
  json::Writer writer;
  writer.begin_object().key("type").string(type);
  if (field != nullptr) writer.key(field).string(value);
  writer.end_object();
  return writer.take();
}

using CloseReceiver = SseCloseChannel::Receiver;

// True once the JavaScript thread has room for more messages; false when a close (or the end of
// the close channel) came first. Until then nothing more is read, so the server is held back.
asio::awaitable<bool> js_room(const JsEventCallback& callback, const CloseReceiver& close) {
  if (callback.has_room()) co_return true;
  auto waited = co_await first_of(callback.room(), close.receive());
  co_return waited.index() == 0;
}

// Forwards the reconnecting client until its connection task gives up or the object asks to close.
// Which of a ready item and a ready close signal goes first is left to chance each pass.
asio::awaitable<void> js_sse_client_task(SseClientConfig config, CloseReceiver close, JsEventCallback callback) {
  SseClient client = SseClient::create(std::move(config));
  for (;;) {
    auto pass = co_await first_of(client.recv(), close.receive());
    if (pass.index() == 1) break;
    auto& item = std::get<0>(pass);
    if (!item) {
      callback.call(sse_end_message());
      co_return;
    }
    if (*item) callback.call(sse_line_message(**item));
    else callback.call(sse_error_message(item->error().display()));
    if (!co_await js_room(callback, close)) break;
  }
  client.close();
  callback.call(sse_end_message());
}

// One response, no reconnection. A failed request ends with its Error alone; a read failure that
// repeats at once is the whole-request time-out, after which nothing can be read any more, so the
// stream ends after the first of them without End.
asio::awaitable<void> js_sse_stream_task(SseClientConfig config, CloseReceiver close, JsEventCallback callback) {
  auto connected = co_await SseStream::connect(std::move(config));
  if (!connected) {
    callback.call(sse_error_message(connected.error().display()));
    co_return;
  }
  SseStream stream = std::move(*connected);
  bool failed_last = false;
  for (;;) {
    auto pass = co_await first_of(stream.next_line(), close.receive());
    if (pass.index() == 1) break;
    auto& item = std::get<0>(pass);
    if (!item) break;
    if (!*item) {
      if (failed_last) co_return;
      failed_last = true;
      callback.call(sse_error_message(item->error().display()));
      continue;
    }
    failed_last = false;
    callback.call(sse_line_message(**item));
    if (!co_await js_room(callback, close)) break;
  }
  callback.call(sse_end_message());
}

using SseTask = asio::awaitable<void> (*)(SseClientConfig, CloseReceiver, JsEventCallback);

template <class Native>
JsResult<napi_value> make_instance(napi_env env, SseCloseChannel::Sender close) {
  const std::string name(Native::kJsName);
  ModuleEnv* module = ModuleEnv::of(env);
  if (module == nullptr) return js_fail(napi_generic_failure, "The module is not registered in this environment");
  if (auto constructor = module->constructor(env, Native::kJsName); !constructor)
    return js_fail(constructor.error().status, "Failed to get constructor reference of class `" + name + "`");
  auto instance = new_instance(env, Native::kJsName);
  if (!instance) return js_fail(instance.error().status, "Failed to construct class `" + name + "`");
  if (auto wrapped = wrap(env, *instance, std::make_unique<Native>(std::move(close))); !wrapped)
    return js_fail(wrapped.error().status, "Failed to wrap native object of class `" + name + "`");
  return *instance;
}

// sseClient and sseStream: everything that can be refused is refused before the task starts.
template <class Native, SseTask Task>
JsResult<napi_value> open_sse(napi_env env, napi_callback_info info) {
  auto frame = CallFrame::read(env, info, 2);
  if (!frame) return std::unexpected(std::move(frame.error()));
  auto text = to_string(env, frame->arg(0));
  if (!text) return std::unexpected(std::move(text.error()));
  return enter_js_runtime([&]() -> JsResult<napi_value> {
    auto config = SseClientConfig::from_json(*text);
    if (!config) return js_fail(napi_generic_failure, std::move(config.error()));
    auto [sender, receiver] = SseCloseChannel::create();
    auto instance = make_instance<Native>(env, std::move(sender));
    if (!instance) return instance;
    // The callback holds the object until the task has ended and its End has been delivered: a
    // running connection that the program does not keep goes on, as a socket does.
    auto callback = JsEventCallback::create(env, frame->arg(1), *instance);
    if (!callback) return std::unexpected(std::move(callback.error()));
    Runtime::current()->spawn(Task(std::move(*config), std::move(receiver), std::move(*callback)));
    return instance;
  });
}

template <class Native>
JsResult<napi_value> close_body(napi_env env, napi_callback_info info) {
  auto frame = CallFrame::read(env, info, 0);
  if (!frame) return std::unexpected(std::move(frame.error()));
  auto self = unwrap<Native>(env, frame->this_arg());
  if (!self) return std::unexpected(std::move(self.error()));
  auto sent = enter_js_runtime([&]() -> JsResult<void> {
    (*self)->request_close();
    return {};
  });
  if (!sent) return std::unexpected(std::move(sent.error()));
  return undefined_value(env);
}

}  // namespace

std::string sse_line_message(std::string_view line) { return message("Line", "data", line); }
std::string sse_error_message(std::string_view text) { return message("Error", "message", text); }
std::string sse_end_message() { return message("End", nullptr, {}); }

napi_value sse_client(napi_env env, napi_callback_info info) {
  return js_callback<open_sse<JsSseClient, &js_sse_client_task>>(env, info);
}
napi_value sse_stream(napi_env env, napi_callback_info info) {
  return js_callback<open_sse<JsSseStream, &js_sse_stream_task>>(env, info);
}

napi_value JsSseClient::close(napi_env env, napi_callback_info info) {
  return js_callback<close_body<JsSseClient>>(env, info);
}
napi_value JsSseStream::close(napi_env env, napi_callback_info info) {
  return js_callback<close_body<JsSseStream>>(env, info);
}

}  // namespace tessark::napi
