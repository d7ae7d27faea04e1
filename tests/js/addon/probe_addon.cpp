// A test-only addon: the module's Node-API layer with a few entries of its own, so that tests/js
// can drive conversions, classes, promises and event callbacks in a real Node.js.
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio.hpp>

#include "core/tessark_error.h"
#include "napi/call_frame.h"
#include "napi/error_info.h"
#include "napi/js_class.h"
#include "napi/js_convert.h"
#include "napi/js_event_callback.h"
#include "napi/js_promise.h"
#include "napi/js_runtime.h"
#include "napi/module_registry.h"
#include "napi/request_options.h"

namespace tessark::napi {
namespace {

constexpr int kProbeStep = 1000;

struct ProbeWidget {
  static constexpr std::string_view kJsName = "ProbeWidget";
  static constexpr napi_type_tag kTypeTag{0x6f1c2a9e4b7d3051ull, 0x9a3e5c7b1d2f4068ull};
  std::string name;
};

struct ProbeOther {
  static constexpr std::string_view kJsName = "ProbeOther";
  static constexpr napi_type_tag kTypeTag{0x2d4b6f8a0c1e3547ull, 0x58a7c9e1f3b5d702ull};
  int64_t serial = 0;
};

JsResult<napi_value> first_arg(napi_env env, napi_callback_info info, size_t argc, CallFrame& frame) {
  auto read = CallFrame::read(env, info, argc);
  if (!read) return std::unexpected(std::move(read.error()));
  frame = *read;
  return frame.arg(0);
}

template <auto Convert, auto Make>
JsResult<napi_value> convert_back(napi_env env, napi_callback_info info) {
  CallFrame frame;
  auto arg = first_arg(env, info, 1, frame);
  if (!arg) return std::unexpected(std::move(arg.error()));
  auto value = Convert(env, *arg);
  if (!value) return std::unexpected(std::move(value.error()));
  return Make(env, *value);
}

JsResult<napi_value> make_string_value(napi_env env, const std::string& text) { return make_string(env, text); }

JsResult<napi_value> request_options(napi_env env, napi_callback_info info) {
  CallFrame frame;
  auto arg = first_arg(env, info, 1, frame);
  if (!arg) return std::unexpected(std::move(arg.error()));
  auto options = RequestOptions::from_js(env, *arg);
  if (!options) return std::unexpected(std::move(options.error()));
  if (!*options) return null_value(env);
  auto out = make_object(env);
  if (!out) return out;
  if ((*options)->headers) {
    auto headers = make_object(env);
    if (!headers) return headers;
    for (const auto& [name, value] : *(*options)->headers) {
      auto text = make_string(env, value);
      if (!text) return text;
      if (auto set = set_named(env, *headers, name.c_str(), *text); !set) return std::unexpected(set.error());
    }
    set_named(env, *out, "headers", *headers);
  }
  if ((*options)->timeout_ms) set_named(env, *out, "timeoutMs", *make_uint32(env, *(*options)->timeout_ms));
  if ((*options)->content_type) set_named(env, *out, "contentType", *make_string(env, *(*options)->content_type));
  return out;
}

JsResult<napi_value> throw_engine_error(napi_env env, napi_callback_info info) {
  CallFrame frame;
  auto arg = first_arg(env, info, 1, frame);
  if (!arg) return std::unexpected(std::move(arg.error()));
  auto text = to_string(env, *arg);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::unexpected(to_napi_error(TessarkError::retry_exhausted(2, TessarkError::invalid_config(*text))));
}

// Calls the given function; a throw there leaves a pending exception that must propagate as is.
JsResult<napi_value> call_through(napi_env env, napi_callback_info info) {
  CallFrame frame;
  auto arg = first_arg(env, info, 1, frame);
  if (!arg) return std::unexpected(std::move(arg.error()));
  auto receiver = undefined_value(env);
  napi_value result = nullptr;
  const napi_status status = napi_call_function(env, *receiver, *arg, 0, nullptr, &result);
  if (status != napi_ok) return js_fail(status, "the called function failed");
  return result;
}

JsResult<napi_value> widget_constructor(napi_env env, napi_callback_info info) {
  CallFrame frame;
  auto arg = first_arg(env, info, 1, frame);
  if (!arg) return std::unexpected(std::move(arg.error()));
  auto name = to_string(env, *arg);
  if (!name) return std::unexpected(std::move(name.error()));
  auto wrapped = wrap(env, frame.this_arg(), std::make_unique<ProbeWidget>(ProbeWidget{*name}));
  if (!wrapped) return std::unexpected(std::move(wrapped.error()));
  return frame.this_arg();
}

JsResult<napi_value> widget_name(napi_env env, napi_callback_info info) {
  auto frame = CallFrame::read(env, info, 0);
  if (!frame) return std::unexpected(std::move(frame.error()));
  auto widget = unwrap<ProbeWidget>(env, frame->this_arg());
  if (!widget) return std::unexpected(std::move(widget.error()));
  return make_string(env, (*widget)->name);
}

JsResult<napi_value> other_serial(napi_env env, napi_callback_info info) {
  auto frame = CallFrame::read(env, info, 0);
  if (!frame) return std::unexpected(std::move(frame.error()));
  auto other = unwrap<ProbeOther>(env, frame->this_arg());
  if (!other) return std::unexpected(std::move(other.error()));
  return make_int64(env, (*other)->serial);
}

JsResult<napi_value> make_other(napi_env env, napi_callback_info info) {
  CallFrame frame;
  auto arg = first_arg(env, info, 1, frame);
  if (!arg) return std::unexpected(std::move(arg.error()));
  auto serial = to_int64(env, *arg);
  if (!serial) return std::unexpected(std::move(serial.error()));
  auto instance = new_instance(env, ProbeOther::kJsName);
  if (!instance) return instance;
  auto wrapped = wrap(env, *instance, std::make_unique<ProbeOther>(ProbeOther{*serial}));
  if (!wrapped) return std::unexpected(std::move(wrapped.error()));
  return instance;
}

JsResult<std::vector<std::string>> string_list(napi_env env, napi_value array) {
  uint32_t length = 0;
  const napi_status status = napi_get_array_length(env, array, &length);
  if (status != napi_ok) return js_fail(status, "an array of strings is expected");
  std::vector<std::string> out;
  for (uint32_t i = 0; i < length; ++i) {
    napi_value element = nullptr;
    napi_get_element(env, array, i, &element);
    auto text = to_string(env, element);
    if (!text) return std::unexpected(std::move(text.error()));
    out.push_back(std::move(*text));
  }
  return out;
}

// Test-only pacing: a sleeping runtime worker stands in for a slow network.
void pause_ms(int64_t ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

int64_t optional_ms(napi_env env, napi_value value) {
  int64_t ms = 0;
  napi_get_value_int64(env, value, &ms);
  return ms;
}

// emitEvents(texts, callback, pauseMs): a task of the module's runtime hands each text over and
// ends, dropping the last reference right after the final text.
JsResult<napi_value> emit_events(napi_env env, napi_callback_info info) {
  auto frame = CallFrame::read(env, info, 3);
  if (!frame) return std::unexpected(std::move(frame.error()));
  auto texts = string_list(env, frame->arg(0));
  if (!texts) return std::unexpected(std::move(texts.error()));
  auto callback = JsEventCallback::create(env, frame->arg(1));
  if (!callback) return std::unexpected(std::move(callback.error()));
  auto runtime = JsRuntime::get();
  if (!runtime) return js_fail(napi_generic_failure, "no runtime");
  const int64_t pause = optional_ms(env, frame->arg(2));
  asio::post(runtime->executor(), [callback = std::move(*callback), texts = std::move(*texts), pause]() mutable {
    for (auto& text : texts) {
      pause_ms(pause);
      callback.call(std::move(text));
    }
  });
  return undefined_value(env);
}

// settleLater(text, reject, pauseMs): the promise is settled from a worker of the module's runtime.
JsResult<napi_value> settle_later(napi_env env, napi_callback_info info) {
  auto frame = CallFrame::read(env, info, 3);
  if (!frame) return std::unexpected(std::move(frame.error()));
  auto text = to_string(env, frame->arg(0));
  if (!text) return std::unexpected(std::move(text.error()));
  bool reject = false;
  napi_get_value_bool(env, frame->arg(1), &reject);
  auto created = JsPromise::create(env);
  if (!created) return std::unexpected(std::move(created.error()));
  auto runtime = JsRuntime::get();
  if (!runtime) return js_fail(napi_generic_failure, "no runtime");
  const int64_t pause = optional_ms(env, frame->arg(2));
  asio::post(runtime->executor(), [promise = std::move(created->second), text = std::move(*text), reject,
                                   pause]() mutable {
    pause_ms(pause);
    if (reject) {
      promise.reject(to_napi_error(TessarkError::internal(text)));
    } else {
      promise.settle([text](napi_env env) { return make_string(env, text); });
    }
  });
  return created->first;
}

// dropPromise(): the settling end is dropped unsettled on a worker thread.
JsResult<napi_value> drop_promise(napi_env env, napi_callback_info info) {
  auto created = JsPromise::create(env);
  if (!created) return std::unexpected(std::move(created.error()));
  std::thread([promise = std::move(created->second)]() mutable { JsPromise gone = std::move(promise); }).join();
  return created->first;
}

JsResult<napi_value> runtime_registrations(napi_env env, napi_callback_info info) {
  return make_int64(env, static_cast<int64_t>(JsRuntime::registrations()));
}

const RegisterFunction kFunctions[] = {
    {kProbeStep, "toStringValue", &js_callback<convert_back<&to_string, &make_string_value>>},
    {kProbeStep, "toInt64Value", &js_callback<convert_back<&to_int64, &make_int64>>},
    {kProbeStep, "toUint32Value", &js_callback<convert_back<&to_uint32, &make_uint32>>},
    {kProbeStep, "toDoubleValue", &js_callback<convert_back<&to_double, &make_double>>},
    {kProbeStep, "requestOptions", &js_callback<request_options>},
    {kProbeStep, "throwEngineError", &js_callback<throw_engine_error>},
    {kProbeStep, "callThrough", &js_callback<call_through>},
    {kProbeStep, "makeOther", &js_callback<make_other>},
    {kProbeStep, "emitEvents", &js_callback<emit_events>},
    {kProbeStep, "settleLater", &js_callback<settle_later>},
    {kProbeStep, "dropPromise", &js_callback<drop_promise>},
    {kProbeStep, "runtimeRegistrations", &js_callback<runtime_registrations>},
};

const RegisterClass kWidget{kProbeStep, "ProbeWidget",
                            {{"constructor", &js_callback<widget_constructor>, napi_default_jsproperty, true},
                             {"name", &js_callback<widget_name>}}};
const RegisterClass kOther{kProbeStep, "ProbeOther", {{"serial", &js_callback<other_serial>}}};

}  // namespace
}  // namespace tessark::napi
