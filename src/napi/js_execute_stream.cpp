/*
 * Runs a streaming HTTP request for JavaScript: the arguments are converted on the JavaScript
 * thread, then a coroutine is spawned on a runtime chosen by the client's placement and the call
 * returns undefined. From there the engine pushes events into a sink, which turns them into JSON
 * text and queues them on the JavaScript callback. The callback's budget flows the other way, as a
 * pacer the engine can await before going on. Failures before the spawn are the call's own result;
 * later ones arrive as Error messages.
 */
#include "napi/js_execute_stream.h"

#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <asio.hpp>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "core/base64.h"
#include "core/json_writer.h"
#include "http/client/http_client.h"
#include "napi/call_frame.h"
#include "napi/js_convert.h"
#include "napi/js_event_callback.h"
#include "napi/js_http_client.h"
#include "napi/js_runtime.h"
#include "napi/request_options.h"
#include "runtime/cancellation_token.h"

namespace tessark::napi {
namespace {

// A free function with a by-value parameter, so the budget copy lives in the coroutine's own
// frame. Were this a coroutine lambda, its captures would die with the lambda object. The bool
// from room() is dropped, so a cancelled wait ends just like a granted one.
asio::awaitable<void> wait_for_room(ConsumerBudget budget) { co_await budget.room(); }

// The engine has already reported every failure through the sink; what it returns adds nothing.
// The body is read only while the JavaScript thread keeps up with the messages.
// Runs where the client's promise requests run, on the runtime its place names, held for the
// stream's whole life.
asio::awaitable<void> js_execute_stream_task(std::shared_ptr<HttpClient> client, HttpRequest request,
                                             JsEventCallback callback, RequestPlacement::Ticket) {
  CancellationToken token;
  // Written by the sink and read in the catch below, to keep a second closing message from
  // following a Done or Error. The sink holds this and the callback by reference, which works
  // because both sit in this coroutine's frame while the engine call is awaited.
  bool ended = false;
  auto sink = [&callback, &ended](StreamEvent event) {
    ended = event.kind == StreamEvent::Kind::Done || event.kind == StreamEvent::Kind::Error;
    callback.call(stream_event_message(event));
  };
  try {
    // Named rather than temporaries inside the co_await: g++ 12 destroys such temporaries twice.
    StreamEventSink engine_sink = sink;
    StreamPacer pace = [budget = callback.budget()] { return wait_for_room(budget); };
    co_await client->execute_stream(std::move(request), std::move(token), std::move(engine_sink), std::move(pace));
  } catch (const std::exception& e) {
    // A stream always ends with one Done or Error, even when the engine itself gave out.
    if (!ended) callback.call(stream_event_message(StreamEvent::make_error(std::string("internal error: ") + e.what())));
  }
}

// Everything is converted here because napi_value handles are valid only during the native call,
// while the task outlives it. The first argument that fails ends the call before anything is
// spawned.
JsResult<napi_value> execute_stream_body(napi_env env, napi_callback_info info) {
  auto frame = CallFrame::read(env, info, 5);
  if (!frame) return std::unexpected(std::move(frame.error()));
  auto self = JsHttpClient::from_this(env, frame->this_arg());
  if (!self) return std::unexpected(std::move(self.error()));
  auto method_text = to_string(env, frame->arg(0));
  if (!method_text) return std::unexpected(std::move(method_text.error()));
  auto url = to_string(env, frame->arg(1));
  if (!url) return std::unexpected(std::move(url.error()));
  auto body = copy_buffer_argument(env, frame->arg(2));
  if (!body) return std::unexpected(std::move(body.error()));
  auto options = RequestOptions::from_js(env, frame->arg(3));
  if (!options) return std::unexpected(std::move(options.error()));

  auto started = enter_js_runtime([&]() -> JsResult<void> {
    // Parsed ahead of creating the callback, so an unknown method costs no thread-safe function.
    auto method = parse_method(*method_text);
    if (!method) return js_fail(napi_generic_failure, std::move(method.error()));
    auto callback = JsEventCallback::create(env, frame->arg(4));
    if (!callback) return std::unexpected(std::move(callback.error()));

    HttpRequest request;
    request.method = *method;
    request.url = std::move(*url);
    request.body = std::move(*body);
    // Headers and timeout replace the request's defaults only when given; without options the
    // request keeps its defaults throughout.
    if (*options) {
      if ((*options)->headers) request.headers = std::move(*(*options)->headers);
      if ((*options)->timeout_ms) request.timeout_ms = *(*options)->timeout_ms;
      request.content_type = std::move((*options)->content_type);
    }
    request.priority = 5;
    auto place = (*self)->place_request();
    // Refers to the runtime itself and not into the ticket, so it stays valid once the ticket has
    // moved into the task.
    Runtime& runtime = place.runtime();
    runtime.spawn(js_execute_stream_task((*self)->client(), std::move(request), std::move(*callback), std::move(place)));
    return {};
  });
  if (!started) return std::unexpected(std::move(started.error()));
  auto result = undefined_value(env);
  if (!result) return js_fail(result.error().status, "Failed to create napi undefined value");
  return result;
}

}  // namespace

std::expected<HttpMethod, std::string> parse_method(const std::string& text) {
  // The root locale keeps the result independent of the host's language: under Turkish rules the
  // "i" of "options" would become a dotted capital and match nothing. "patch" becomes "PATCH".
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(text);
  unicode.toUpper(icu::Locale::getRoot());
  std::string upper;
  unicode.toUTF8String(upper);
  if (auto method = http_method_from_name(upper)) return *method;
  return std::unexpected("Unknown HTTP method: " + upper);
}

std::string stream_event_message(const StreamEvent& event) {
  json::Writer writer;
  writer.begin_object();
  switch (event.kind) {
    case StreamEvent::Kind::Headers:
      writer.key("headers").begin_object();
      for (const auto& [name, value] : event.headers) writer.key(name).string(value);
      writer.end_object();
      writer.key("status").unsigned_integer(event.status);
      writer.key("type").string("Headers");
      break;
    case StreamEvent::Kind::Chunk:
      // Chunk bytes need not be valid UTF-8, so they travel as base64: the two bytes "Hi" give
      // {"data":"SGk=","type":"Chunk"}.
      writer.key("data").string(base64::encode(event.data));
      writer.key("type").string("Chunk");
      break;
    case StreamEvent::Kind::Done:
      writer.key("type").string("Done");
      break;
    case StreamEvent::Kind::Error:
      // Error events carry their text in the same data field that holds a chunk's bytes, here
      // written unencoded.
      writer.key("message").string(event.data);
      writer.key("type").string("Error");
      break;
  }
  writer.end_object();
  return writer.take();
}

napi_value js_execute_stream(napi_env env, napi_callback_info info) {
  return js_callback<execute_stream_body>(env, info);
}

}  // namespace tessark::napi
