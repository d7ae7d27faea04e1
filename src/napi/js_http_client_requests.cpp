// The promise methods of JsHttpClient: get, post, put, patch and delete.
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <asio.hpp>

#include "napi/call_frame.h"
#include "napi/error_info.h"
#include "napi/js_convert.h"
#include "napi/js_http_client.h"
#include "napi/js_loop.h"
#include "napi/js_promise.h"
#include "napi/js_response.h"
#include "napi/js_runtime.h"
#include "napi/request_options.h"

namespace tessark::napi {
namespace {

// Turns a JavaScript call into an HTTP request and hands back a promise for it. The exported
// methods share start_request, which runs on the JavaScript thread: it checks the arguments, takes
// a strong reference on `this`, creates the promise and spawns run_request on the loop's runtime
// or the pool. That coroutine awaits the engine and stores a plain C++ Outcome; the callback given
// to settle() drops the reference and builds the JavaScript value, so the coroutine itself makes
// no Node-API call on `env`.
constexpr char kPanicMessage[] = "Panic in async function";

// The strong reference on `this` that keeps the JsHttpClient object while its request runs. Only
// the JavaScript thread touches it.
void release_this(napi_env env, napi_ref self) {
  napi_reference_unref(env, self, nullptr);
  napi_delete_reference(env, self);
}

using Outcome = std::variant<HttpResponse, JsError>;

// `sending` is the request in the engine's coroutine, which holds the client until it ends.
asio::awaitable<void> run_request(asio::awaitable<Result<HttpResponse>> sending, JsPromise promise, napi_ref self,
                                  RequestPlacement::Ticket) {
  // Filled on each path that reaches settle(), which dereferences it. The unnamed Ticket parameter
  // lives in the coroutine frame, so the request's place stays taken until the coroutine ends.
  std::optional<Outcome> outcome;
  try {
    auto result = co_await std::move(sending);
    if (result) outcome.emplace(std::in_place_index<0>, std::move(*result));
    else outcome.emplace(std::in_place_index<1>, to_napi_error(std::move(result.error())));
  } catch (const std::exception& e) {
    const std::string what = e.what();
    outcome.emplace(std::in_place_index<1>, JsError{napi_generic_failure, what.empty() ? kPanicMessage : what});
  } catch (...) {
    outcome.emplace(std::in_place_index<1>, JsError{napi_generic_failure, kPanicMessage});
  }
  // Off the loop this closure is wrapped in a std::function, so its captures must stay copyable.
  // The reference is released first, which covers both the error and the success return.
  promise.settle([self, outcome = std::move(*outcome)](napi_env env) mutable -> JsResult<napi_value> {
    release_this(env, self);
    if (const auto* error = std::get_if<JsError>(&outcome)) return std::unexpected(*error);
    return response_to_js(env, std::move(std::get<HttpResponse>(outcome)));
  });
}

// Failures here are returned to the caller as errors, not as rejected promises. All argument
// checks come before the reference is taken, so those returns have nothing to undo.
JsResult<napi_value> start_request(napi_env env, napi_callback_info info, HttpMethod method, bool takes_body) {
  auto frame = CallFrame::read(env, info, takes_body ? 3 : 2);
  if (!frame) return std::unexpected(std::move(frame.error()));
  if (frame->this_arg() == nullptr) return js_fail(napi_invalid_arg, "referenced ptr is null");
  auto self = JsHttpClient::from_this(env, frame->this_arg());
  if (!self) return std::unexpected(std::move(self.error()));

  auto url = to_string(env, frame->arg(0));
  if (!url) return std::unexpected(std::move(url.error()));
  std::optional<std::string> body;
  if (takes_body) {
    auto read = copy_buffer_argument(env, frame->arg(1));
    if (!read) return std::unexpected(std::move(read.error()));
    body = std::move(*read);
  }
  // Options follow the last argument: index 1 in get(url, options), index 2 in post(url, body,
  // options).
  auto options = RequestOptions::from_js(env, frame->arg(takes_body ? 2 : 1));
  if (!options) return std::unexpected(std::move(options.error()));

  if (!JsRuntime::get()) return js_fail(napi_generic_failure, "the module's runtime is not running");

  HttpRequest request;
  request.method = method;
  request.url = std::move(*url);
  request.body = std::move(body);
  // Without options, or without a given header set or timeout, the defaults of HttpRequest stand.
  if (*options) {
    if ((*options)->headers) request.headers = std::move(*(*options)->headers);
    if ((*options)->timeout_ms) request.timeout_ms = *(*options)->timeout_ms;
    request.content_type = std::move((*options)->content_type);
  }
  request.priority = 5;

  napi_ref this_ref = nullptr;
  const napi_status status = napi_create_reference(env, frame->this_arg(), 1, &this_ref);
  if (status != napi_ok) return js_fail(status, "failed to create napi ref");
  auto promise = JsPromise::create(env);
  if (!promise) {
    // No settle callback exists yet to release the reference, so it has to happen here.
    release_this(env, this_ref);
    return std::unexpected(std::move(promise.error()));
  }
  // Captures locals by reference and moves from them, so it must run exactly once and before
  // start_request returns.
  auto spawn = [&](RequestPlacement::Ticket&& place) {
    // Fetched before `place` is moved into the coroutine.
    Runtime& runtime = place.runtime();
    auto sending = (*self)->client()->execute(std::move(request));
    runtime.spawn(run_request(std::move(sending), std::move(promise->second), this_ref, std::move(place)));
  };
  JsLoop* loop = JsLoop::of(env);
  // With 3 requests in flight and the loop last driven 1 ms ago, the request runs here; with 4, or
  // after 2 ms without a drive, it goes to the pool.
  if (loop && loop->accepts()) {
    // Started now rather than on the loop's next turn.
    loop->run_in_call(env, [&] { spawn(RequestPlacement::on(loop->runtime()).also_on(loop->in_flight())); });
  } else {
    auto place = (*self)->place_request();
    // Pool requests are counted in in_flight() too, since accepts() weighs both roads.
    spawn(loop ? std::move(place).also_on(loop->in_flight()) : std::move(place));
  }
  return promise->first;
}

// js_callback takes its target as a template argument, so the method and body flag are fixed at
// compile time.
template <HttpMethod Method, bool TakesBody>
JsResult<napi_value> request_body(napi_env env, napi_callback_info info) {
  return start_request(env, info, Method, TakesBody);
}

}  // namespace

napi_value JsHttpClient::get(napi_env env, napi_callback_info info) {
  return js_callback<request_body<HttpMethod::Get, false>>(env, info);
}
napi_value JsHttpClient::post(napi_env env, napi_callback_info info) {
  return js_callback<request_body<HttpMethod::Post, true>>(env, info);
}
napi_value JsHttpClient::put(napi_env env, napi_callback_info info) {
  return js_callback<request_body<HttpMethod::Put, true>>(env, info);
}
napi_value JsHttpClient::patch(napi_env env, napi_callback_info info) {
  return js_callback<request_body<HttpMethod::Patch, true>>(env, info);
}
napi_value JsHttpClient::del(napi_env env, napi_callback_info info) {
  return js_callback<request_body<HttpMethod::Delete, false>>(env, info);
}

}  // namespace tessark::napi
