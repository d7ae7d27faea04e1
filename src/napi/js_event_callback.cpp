#include "napi/js_event_callback.h"

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <variant>

namespace tessark::napi {

struct JsEventCallback::State {
  std::atomic<napi_threadsafe_function> raw{nullptr};
  // Set by the host's finaliser; from then on `raw` is never passed to the host again.
  mutable std::shared_mutex mutex;
  bool aborted = false;

  ~State() {
    std::shared_lock lock(mutex);
    napi_threadsafe_function tsfn = raw.load(std::memory_order_acquire);
    if (!aborted && tsfn != nullptr) napi_release_threadsafe_function(tsfn, napi_tsfn_release);
  }
};

namespace {

constexpr char kResourceName[] = "tessark.event_callback";

struct Item {
  std::variant<std::string, JsError> payload;
};

void finalize(napi_env, void* data, void*) {
  std::unique_ptr<std::weak_ptr<JsEventCallback::State>> weak(static_cast<std::weak_ptr<JsEventCallback::State>*>(data));
  if (auto state = weak->lock()) {
    std::unique_lock lock(state->mutex);
    state->aborted = true;
  }
}

napi_status call_with_error(napi_env env, napi_value callback, napi_value receiver, const JsError& error) {
  napi_value argument = make_js_error(env, error);
  if (argument == nullptr) return napi_generic_failure;
  return napi_call_function(env, receiver, callback, 1, &argument, nullptr);
}

void call_js_callback(napi_env env, napi_value callback, void*, void* data) {
  std::unique_ptr<Item> item(static_cast<Item*>(data));
  if (env == nullptr || callback == nullptr || item == nullptr) return;
  napi_value receiver = nullptr;
  napi_get_undefined(env, &receiver);
  napi_status status;
  if (auto* text = std::get_if<std::string>(&item->payload)) {
    napi_value args[2] = {nullptr, nullptr};
    napi_get_null(env, &args[0]);
    status = napi_create_string_utf8(env, text->data(), text->size(), &args[1]);
    if (status == napi_ok) {
      item.reset();
      status = napi_call_function(env, receiver, callback, 2, args, nullptr);
    } else {
      status = call_with_error(env, callback, receiver, JsError{status, "Failed to create a JavaScript string"});
    }
  } else {
    status = call_with_error(env, callback, receiver, std::get<JsError>(item->payload));
  }
  if (status == napi_ok) return;
  napi_value exception = nullptr;
  if (status == napi_pending_exception) {
    napi_get_and_clear_last_exception(env, &exception);
  } else {
    exception = make_js_error(env, JsError{status, "Call JavaScript callback failed in threadsafe function"});
  }
  if (exception != nullptr) napi_fatal_exception(env, exception);
}

void hand_over(JsEventCallback::State& state, std::variant<std::string, JsError> payload) {
  std::shared_lock lock(state.mutex);
  if (state.aborted) return;
  auto* item = new Item{std::move(payload)};
  // A refused item (the host is closing the function) is lost: the sender has no one to tell.
  if (napi_call_threadsafe_function(state.raw.load(std::memory_order_acquire), item, napi_tsfn_nonblocking) != napi_ok)
    delete item;
}

}  // namespace

JsResult<JsEventCallback> JsEventCallback::create(napi_env env, napi_value callback) {
  napi_value name = nullptr;
  napi_status status = napi_create_string_utf8(env, kResourceName, sizeof kResourceName - 1, &name);
  if (status != napi_ok) return js_fail(status, "");
  auto state = std::make_shared<State>();
  auto* weak = new std::weak_ptr<State>(state);
  napi_threadsafe_function tsfn = nullptr;
  status = napi_create_threadsafe_function(env, callback, nullptr, name, 0, 1, weak, &finalize, nullptr,
                                           &call_js_callback, &tsfn);
  if (status != napi_ok) {
    delete weak;
    return js_fail(status, "");
  }
  state->raw.store(tsfn, std::memory_order_release);
  return JsEventCallback(std::move(state));
}

void JsEventCallback::call(std::string text) const { hand_over(*state_, std::move(text)); }

void JsEventCallback::call_error(JsError error) const { hand_over(*state_, std::move(error)); }

}  // namespace tessark::napi
