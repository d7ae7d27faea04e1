/*
 * Binds the engine's HTTP client to a JavaScript class and decides on which runtime its requests
 * run. Construction parses the JSON config, builds the client on a runtime dealt from a shared
 * pool and wraps it into `this`; later calls unwrap that object, convert their arguments, enter
 * the JavaScript runtime for the engine call and convert the answer. Errors travel as JsResult
 * values up to js_callback, the single bridge to Node-API. Placement counts running requests per
 * runtime through tickets, which keep the counters alive even after the JavaScript object is
 * collected.
 */
#include "napi/js_http_client.h"

#include <string>
#include <utility>

#include "core/http_client_config.h"
#include "napi/call_frame.h"
#include "napi/error_info.h"
#include "napi/js_class.h"
#include "napi/js_convert.h"
#include "napi/js_execute_stream.h"
#include "napi/js_loop.h"
#include "napi/js_runtime.h"
#include "napi/module_registry.h"
#include "runtime/runtime_pool.h"

namespace tessark::napi {
namespace {

// Ascending by name, the constructor among them.
const RegisterClass kHttpClientClass{kStepHttpClientClass, "JsHttpClient"};
// A method is reachable from JavaScript through its row here, so a new one needs a row at its
// place in the name order.
const RegisterClass kHttpClientProperties{
    kStepHttpClientProperties,
    "JsHttpClient",
    {
        {"cancelAll", &JsHttpClient::cancel_all},
        {"cancelRequest", &JsHttpClient::cancel_request},
        {"circuitBreakerState", &JsHttpClient::circuit_breaker_state},
        {"constructor", &JsHttpClient::construct, napi_default_jsproperty, true},
        {"delete", &JsHttpClient::del},
        {"disableAdaptiveTimeout", &JsHttpClient::disable_adaptive_timeout},
        {"executeStream", &js_execute_stream},
        {"get", &JsHttpClient::get},
        {"metrics", &JsHttpClient::metrics},
        {"networkChanged", &JsHttpClient::network_changed},
        {"nextRequestId", &JsHttpClient::next_request_id},
        {"patch", &JsHttpClient::patch},
        {"post", &JsHttpClient::post},
        {"put", &JsHttpClient::put},
        {"setAdaptiveTimeout", &JsHttpClient::set_adaptive_timeout},
    }};

// A client's promise requests and its queue's dispatcher stay on one runtime of this pool, and so
// do its jobs while it has few running; clients are dealt round it. Never torn down, like the C
// interface's runtimes, so that jobs may run on any of them.
RuntimePool& request_pool() {
  // Made on the first construction; a function-local static is initialised once even when several
  // environments get here together. Holding a pointer means no destructor runs at exit, and the
  // raw Runtime pointers kept by placements rely on that.
  static auto* pool = new RuntimePool();
  return *pool;
}

// `self` is borrowed from the wrapped JavaScript object and is good for the current call. Work
// that outlasts the call must take its own share through client().
struct MethodCall {
  CallFrame frame;
  JsHttpClient* self = nullptr;
};

// Common opening of the methods below. `this` is checked before any argument is converted, so a
// method borrowed onto a foreign object fails on the receiver first.
JsResult<MethodCall> method_call(napi_env env, napi_callback_info info, size_t argc) {
  auto frame = CallFrame::read(env, info, argc);
  if (!frame) return std::unexpected(std::move(frame.error()));
  auto self = JsHttpClient::from_this(env, frame->this_arg());
  if (!self) return std::unexpected(std::move(self.error()));
  return MethodCall{*frame, *self};
}

// Nothing is attached to `this` until the client exists: a bad argument, a bad config or a failed
// build leaves the object unwrapped, and the half-made parts are released by their owners.
JsResult<napi_value> construct_body(napi_env env, napi_callback_info info) {
  auto frame = CallFrame::read(env, info, 1);
  if (!frame) return std::unexpected(std::move(frame.error()));
  // Called as a plain function, `this` would be the global object: refuse before wrapping it.
  napi_value new_target = nullptr;
  const napi_status status = napi_get_new_target(env, info, &new_target);
  if (status != napi_ok) return js_fail(status, "Failed to initialize napi function call.");
  if (new_target == nullptr)
    return js_fail(napi_generic_failure, "Class constructor JsHttpClient cannot be invoked without 'new'");
  auto text = to_string(env, frame->arg(0));
  if (!text) return std::unexpected(std::move(text.error()));

  RuntimePool& pool = request_pool();
  // This one becomes the client's home: the client is built on it, and its placement fills it
  // first.
  Runtime& runtime = pool.next();
  // The queue runs a job where it was submitted: on the JavaScript thread's loop too.
  std::vector<Runtime*> job_sites = pool.others(runtime);
  // The loop's runtime is offered to the job queue alone. The placement made below gets the pool's
  // other runtimes without it, so place_request() never picks the JavaScript thread. An
  // environment without a loop simply adds no site.
  if (JsLoop* loop = JsLoop::of(env)) job_sites.push_back(&loop->runtime());
  auto client = enter_js_runtime([&]() -> JsResult<std::shared_ptr<HttpClient>> {
    auto config = HttpClientConfig::from_json(*text);
    if (!config) return std::unexpected(to_napi_error(TessarkError::invalid_config(std::move(config.error()))));
    // Must be in force while the client is created, and must name the same runtime that is passed
    // to JsHttpClient below, since requests are placed on the assumption that the client was built
    // there. The guard ends with the lambda.
    Runtime::Enter on_request_runtime(runtime);
    auto made = HttpClient::create_spread(std::move(*config), job_sites);
    if (!made) return std::unexpected(to_napi_error(std::move(made.error())));
    return std::move(*made);
  });
  if (!client) return std::unexpected(std::move(client.error()));
  // Ownership of the native object passes to wrap, which ties it to the JavaScript object; the
  // constructor then returns that same `this`.
  auto wrapped = wrap(env, frame->this_arg(), std::make_unique<JsHttpClient>(std::move(*client), runtime, pool.others(runtime)));
  if (!wrapped) return std::unexpected(std::move(wrapped.error()));
  return frame->this_arg();
}

JsResult<napi_value> metrics_body(napi_env env, napi_callback_info info) {
  auto call = method_call(env, info, 0);
  if (!call) return std::unexpected(std::move(call.error()));
  // One snapshot is taken inside the runtime, and the JavaScript values are made from that copy,
  // so the members of the result belong together.
  auto m = enter_js_runtime([&]() -> JsResult<MetricsSnapshot> { return call->self->client()->metrics(); });
  if (!m) return std::unexpected(std::move(m.error()));

  auto out = make_object(env);
  if (!out) return out;
  // The values are all created while this array is built, before any is checked. The loop then
  // stops at the first failed one and the partly filled object is dropped. The order here is the
  // order in which the properties are set.
  const std::pair<const char*, JsResult<napi_value>> members[] = {
      {"httpRequests", make_int64(env, static_cast<int64_t>(m->http_requests))},
      {"httpSuccessRate", make_double(env, m->http_success_rate)},
      {"httpAvgLatencyUs", make_int64(env, static_cast<int64_t>(m->http_avg_latency_us))},
      {"httpRetries", make_int64(env, static_cast<int64_t>(m->http_retries))},
      {"wsConnectSuccessRate", make_double(env, m->ws_connect_success_rate)},
      {"wsDisconnects", make_int64(env, static_cast<int64_t>(m->ws_disconnects))},
      {"wsMessagesSent", make_int64(env, static_cast<int64_t>(m->ws_messages_sent))},
      {"wsMessagesReceived", make_int64(env, static_cast<int64_t>(m->ws_messages_received))},
      {"cbOpenCount", make_int64(env, static_cast<int64_t>(m->cb_open_count))},
      {"queueTimeouts", make_uint32(env, m->queue_timeouts)},
  };
  for (const auto& [name, value] : members) {
    if (!value) return value;
    if (auto set = set_named(env, *out, name, *value); !set) return std::unexpected(std::move(set.error()));
  }
  return out;
}

JsResult<napi_value> cancel_all_body(napi_env env, napi_callback_info info) {
  auto call = method_call(env, info, 0);
  if (!call) return std::unexpected(std::move(call.error()));
  auto done = enter_js_runtime([&]() -> JsResult<void> {
    call->self->client()->cancel_all();
    return {};
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return undefined_value(env);
}

JsResult<napi_value> cancel_request_body(napi_env env, napi_callback_info info) {
  auto call = method_call(env, info, 1);
  if (!call) return std::unexpected(std::move(call.error()));
  auto id = to_int64(env, call->frame.arg(0));
  if (!id) return std::unexpected(std::move(id.error()));
  // The cast reverses the one in next_request_id_body. The engine's bool goes to JavaScript as the
  // result; an error arises only from the conversion or from entering the runtime.
  auto found = enter_js_runtime(
      [&]() -> JsResult<bool> { return call->self->client()->cancel_request(static_cast<uint64_t>(*id)); });
  if (!found) return std::unexpected(std::move(found.error()));
  return make_boolean(env, *found);
}

JsResult<napi_value> next_request_id_body(napi_env env, napi_callback_info info) {
  auto call = method_call(env, info, 0);
  if (!call) return std::unexpected(std::move(call.error()));
  auto id = enter_js_runtime([&]() -> JsResult<uint64_t> { return call->self->client()->next_request_id(); });
  if (!id) return std::unexpected(std::move(id.error()));
  return make_int64(env, static_cast<int64_t>(*id));
}

JsResult<napi_value> network_changed_body(napi_env env, napi_callback_info info) {
  auto call = method_call(env, info, 0);
  if (!call) return std::unexpected(std::move(call.error()));
  // Unlike the other engine calls on an existing client here, this one can report a failure of its
  // own, which must pass through to_napi_error to become a JsError.
  auto changed = enter_js_runtime([&]() -> JsResult<void> {
    auto result = call->self->client()->network_changed();
    if (!result) return std::unexpected(to_napi_error(std::move(result.error())));
    return {};
  });
  if (!changed) return std::unexpected(std::move(changed.error()));
  return undefined_value(env);
}

// All four arguments are converted before the engine is touched, so a bad window leaves the
// earlier setting as it was. The casts do not check the sign: -1 reaches the engine as
// 18446744073709551615.
JsResult<napi_value> set_adaptive_timeout_body(napi_env env, napi_callback_info info) {
  auto call = method_call(env, info, 4);
  if (!call) return std::unexpected(std::move(call.error()));
  auto min_ms = to_int64(env, call->frame.arg(0));
  if (!min_ms) return std::unexpected(std::move(min_ms.error()));
  auto max_ms = to_int64(env, call->frame.arg(1));
  if (!max_ms) return std::unexpected(std::move(max_ms.error()));
  auto multiplier = to_double(env, call->frame.arg(2));
  if (!multiplier) return std::unexpected(std::move(multiplier.error()));
  auto window = to_int64(env, call->frame.arg(3));
  if (!window) return std::unexpected(std::move(window.error()));
  auto done = enter_js_runtime([&]() -> JsResult<void> {
    call->self->set_adaptive_timeout(static_cast<uint64_t>(*min_ms), static_cast<uint64_t>(*max_ms), *multiplier,
                                     static_cast<uint64_t>(*window));
    return {};
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return undefined_value(env);
}

JsResult<napi_value> disable_adaptive_timeout_body(napi_env env, napi_callback_info info) {
  auto call = method_call(env, info, 0);
  if (!call) return std::unexpected(std::move(call.error()));
  auto done = enter_js_runtime([&]() -> JsResult<void> {
    call->self->client()->disable_adaptive_timeout();
    return {};
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return undefined_value(env);
}

// These strings are what JavaScript compares against. No state at all reads as "closed", the same
// as a breaker that lets requests through.
std::string_view circuit_state_name(std::optional<CircuitState> state) {
  if (!state) return "closed";
  switch (*state) {
    case CircuitState::Open: return "open";
    case CircuitState::HalfOpen: return "half-open";
    default: return "closed";
  }
}

JsResult<napi_value> circuit_breaker_state_body(napi_env env, napi_callback_info info) {
  auto call = method_call(env, info, 0);
  if (!call) return std::unexpected(std::move(call.error()));
  auto state = enter_js_runtime(
      [&]() -> JsResult<std::optional<CircuitState>> { return call->self->client()->circuit_breaker_state(); });
  if (!state) return std::unexpected(std::move(state.error()));
  return make_string(env, circuit_state_name(*state));
}

}  // namespace

// The home always takes slot 0, which take() relies on, so the list is never empty. Null entries
// and a repeated home are skipped: others of {A, home, null, B} give home, A, B. Slots are
// allocated singly because tickets point at their counters, which must not move when the vector
// grows, and an atomic cannot be moved anyway.
RequestPlacement::RequestPlacement(Runtime& home, const std::vector<Runtime*>& others) {
  slots_.push_back(std::make_unique<Slot>(&home));
  for (Runtime* r : others)
    if (r && r != &home) slots_.push_back(std::make_unique<Slot>(r));
}

// Picks home while it runs fewer than kHomeShare requests, or when it is the only slot. Otherwise
// home is left out and the least busy of the rest wins, the earliest on a tie: with 3, 1 and 1
// running on the others, the second of them is chosen. Past its share, home is not reconsidered
// even if the others are busier.
RequestPlacement::Ticket RequestPlacement::take(const std::shared_ptr<RequestPlacement>& self) {
  const auto& slots = self->slots_;
  Slot* best = slots.front().get();
  if (slots.size() > 1 && best->running.load(std::memory_order_relaxed) >= kHomeShare) {
    best = slots[1].get();
    for (size_t i = 2; i < slots.size(); ++i)
      if (slots[i]->running.load(std::memory_order_relaxed) < best->running.load(std::memory_order_relaxed))
        best = slots[i].get();
  }
  // Relaxed order is enough because the counters only steer the choice and guard no other data;
  // two simultaneous takes may both see room at home and pass the share by one. The ticket's
  // destructor undoes this increment, and its share of `self` keeps the counter alive until then.
  best->running.fetch_add(1, std::memory_order_relaxed);
  return Ticket(self, &best->running, best->runtime);
}

// The pointer stays owned by the JavaScript object, so callers must not keep it beyond the call.
JsResult<JsHttpClient*> JsHttpClient::from_this(napi_env env, napi_value this_arg) {
  return unwrap<JsHttpClient>(env, this_arg);
}

// Node-API wants a plain function pointer, so the body is a template argument instead of a
// captured value. The entry points below follow the same pattern, which lets the bodies return
// JsResult and leave the Node-API side to js_callback.
napi_value JsHttpClient::construct(napi_env env, napi_callback_info info) {
  return js_callback<construct_body>(env, info);
}
napi_value JsHttpClient::metrics(napi_env env, napi_callback_info info) { return js_callback<metrics_body>(env, info); }
napi_value JsHttpClient::cancel_all(napi_env env, napi_callback_info info) {
  return js_callback<cancel_all_body>(env, info);
}
napi_value JsHttpClient::cancel_request(napi_env env, napi_callback_info info) {
  return js_callback<cancel_request_body>(env, info);
}
napi_value JsHttpClient::next_request_id(napi_env env, napi_callback_info info) {
  return js_callback<next_request_id_body>(env, info);
}
napi_value JsHttpClient::network_changed(napi_env env, napi_callback_info info) {
  return js_callback<network_changed_body>(env, info);
}
napi_value JsHttpClient::set_adaptive_timeout(napi_env env, napi_callback_info info) {
  return js_callback<set_adaptive_timeout_body>(env, info);
}
napi_value JsHttpClient::disable_adaptive_timeout(napi_env env, napi_callback_info info) {
  return js_callback<disable_adaptive_timeout_body>(env, info);
}
napi_value JsHttpClient::circuit_breaker_state(napi_env env, napi_callback_info info) {
  return js_callback<circuit_breaker_state_body>(env, info);
}

}  // namespace tessark::napi
