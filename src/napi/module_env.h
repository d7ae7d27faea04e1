#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "napi/js_error.h"
#include "napi/js_promise.h"

namespace tessark::napi {

class JsLoop;

// What the module keeps per Node.js environment (the main thread and each worker have their own),
// held as the environment's instance data and dropped with it.
class ModuleEnv {
 public:
  // Installs a fresh record as the environment's instance data.
  static JsResult<ModuleEnv*> install(napi_env env);
  static ModuleEnv* of(napi_env env);

  // Takes over a reference (count 1) to a class constructor.
  void keep_constructor(napi_env env, std::string js_name, napi_ref constructor);
  JsResult<napi_value> constructor(napi_env env, std::string_view js_name) const;

  // The thread-safe function this environment's promises are settled through; made on first use.
  std::shared_ptr<JsPromise::Channel>& promise_channel() { return promise_channel_; }

  // The environment's JavaScript-thread loop once attached, and whether attaching was tried.
  JsLoop*& js_loop() { return js_loop_; }
  bool js_loop_tried() const { return js_loop_tried_; }
  void set_js_loop_tried() { js_loop_tried_ = true; }

  // A JavaScript function (status, body, elapsedMs, names, value, ...) that makes a response
  // object, `names` an array of the header names; compiled on first use. nullptr when it cannot be
  // had here.
  napi_value response_maker(napi_env env);

  // The array of header names last handed to the response maker and what it holds (`key`, as the
  // caller encodes it): a client's responses mostly come with the same names, whose keys are then
  // made once. nullptr when there is none or `key` differs.
  napi_value header_names(napi_env env, std::string_view key);
  void keep_header_names(napi_env env, std::string key, napi_value names);

 private:
  static void finalize(napi_env env, void* data, void* hint);
  std::map<std::string, napi_ref, std::less<>> constructors_;
  std::shared_ptr<JsPromise::Channel> promise_channel_;
  napi_ref response_maker_ = nullptr;
  std::string header_names_key_;
  napi_ref header_names_ = nullptr;
  JsLoop* js_loop_ = nullptr;
  bool js_loop_tried_ = false;
  bool response_maker_failed_ = false;
};

}  // namespace tessark::napi
