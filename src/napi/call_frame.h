#pragma once

#include <array>
#include <exception>
#include <string>

#include "napi/js_error.h"

namespace tessark::napi {

// The arguments of one callback from JavaScript: missing ones read as undefined, extra ones are
// ignored.
class CallFrame {
 public:
  static constexpr size_t kMaxArgs = 8;

  static JsResult<CallFrame> read(napi_env env, napi_callback_info info, size_t argc);

  napi_env env() const { return env_; }
  napi_value this_arg() const { return this_; }
  napi_value arg(size_t index) const { return index < args_.size() ? args_[index] : nullptr; }
  void* data() const { return data_; }

 private:
  napi_env env_ = nullptr;
  napi_value this_ = nullptr;
  void* data_ = nullptr;
  std::array<napi_value, kMaxArgs> args_{};
};

using CallbackBody = JsResult<napi_value> (*)(napi_env env, napi_callback_info info);

// The napi_callback of a body: a failure is thrown by the module's throw rules, and no C++
// exception reaches Node.js.
template <CallbackBody Body>
napi_value js_callback(napi_env env, napi_callback_info info) {
  try {
    auto result = Body(env, info);
    if (result) return *result;
    throw_js_error(env, result.error());
  } catch (const std::exception& e) {
    throw_js_error(env, JsError{napi_generic_failure, std::string("internal error: ") + e.what()});
  } catch (...) {
    throw_js_error(env, JsError{napi_generic_failure, "internal error: unknown exception"});
  }
  return nullptr;
}

}  // namespace tessark::napi
