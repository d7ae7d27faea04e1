#include "napi/js_event_callback.h"

#include <algorithm>
#include <variant>

namespace tessark::napi {
namespace {

constexpr char kResourceName[] = "tessark.event_callback";

struct Item {
  std::variant<std::string, JsError> payload;
  ConsumerBudget::Charge charge;
};

napi_status call_with_error(napi_env env, napi_value callback, napi_value receiver, const JsError& error) {
  napi_value argument = make_js_error(env, error);
  if (argument == nullptr) return napi_generic_failure;
  return napi_call_function(env, receiver, callback, 1, &argument, nullptr);
}

void call_js_callback(napi_env env, napi_value callback, void*, void* data) {
  std::unique_ptr<Item> item(static_cast<Item*>(data));
  if (item == nullptr) return;
  // Returned once the callback has run, so a JavaScript thread busy inside it holds the producer.
  ConsumerBudget::Charge charge = std::move(item->charge);
  // Null environment or callback: the environment is going away and nobody can receive the item.
  if (env == nullptr || callback == nullptr) return;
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
  // A throw in the callback is reported like any exception thrown from an event-loop callback.
  napi_value exception = nullptr;
  if (status == napi_pending_exception) {
    napi_get_and_clear_last_exception(env, &exception);
  } else {
    exception = make_js_error(env, JsError{status, "Call JavaScript callback failed in threadsafe function"});
  }
  if (exception != nullptr) napi_fatal_exception(env, exception);
}

void hand_over(const ThreadsafeFunction& function, const ConsumerBudget& budget,
               std::variant<std::string, JsError> payload) {
  const size_t size = std::holds_alternative<std::string>(payload) ? std::get<std::string>(payload).size() : 0;
  auto item = std::make_unique<Item>(Item{std::move(payload), budget.charge(std::max(size, kJsQueuedItemCost))});
  // A refused item is lost: the host has finalised or is closing the function.
  if (function.call(item.get(), napi_tsfn_nonblocking)) item.release();
}

}  // namespace

JsResult<JsEventCallback> JsEventCallback::create(napi_env env, napi_value callback, napi_value keep_alive) {
  auto function = ThreadsafeFunction::create(env, callback, kResourceName, nullptr, &call_js_callback, keep_alive);
  if (!function) return js_fail(function.error().status, "");
  return JsEventCallback(std::make_shared<ThreadsafeFunction>(std::move(*function)));
}

void JsEventCallback::call(std::string text) const { hand_over(*function_, budget_, std::move(text)); }

void JsEventCallback::call_error(JsError error) const { hand_over(*function_, budget_, std::move(error)); }

}  // namespace tessark::napi
