#include "napi/call_frame.h"

#include <algorithm>

namespace tessark::napi {

JsResult<CallFrame> CallFrame::read(napi_env env, napi_callback_info info, size_t argc) {
  CallFrame frame;
  frame.env_ = env;
  size_t count = std::min(argc, kMaxArgs);
  const napi_status status = napi_get_cb_info(env, info, &count, frame.args_.data(), &frame.this_, &frame.data_);
  if (status != napi_ok) return js_fail(status, "Failed to initialize napi function call.");
  // napi_get_cb_info fills the requested slots beyond the given arguments with undefined.
  return frame;
}

}  // namespace tessark::napi
