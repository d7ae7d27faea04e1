#include "napi/module_env.h"

#include <string>
#include <utility>

namespace tessark::napi {

JsResult<ModuleEnv*> ModuleEnv::install(napi_env env) {
  auto* record = new ModuleEnv;
  const napi_status status = napi_set_instance_data(env, record, &ModuleEnv::finalize, nullptr);
  if (status != napi_ok) {
    delete record;
    return js_fail(status, "Failed to set the module's instance data");
  }
  return record;
}

ModuleEnv* ModuleEnv::of(napi_env env) {
  void* data = nullptr;
  if (napi_get_instance_data(env, &data) != napi_ok) return nullptr;
  return static_cast<ModuleEnv*>(data);
}

void ModuleEnv::finalize(napi_env env, void* data, void* hint) {
  auto* record = static_cast<ModuleEnv*>(data);
  for (auto& [name, ref] : record->constructors_) napi_delete_reference(env, ref);
  if (record->response_maker_) napi_delete_reference(env, record->response_maker_);
  if (record->header_names_) napi_delete_reference(env, record->header_names_);
  delete record;
}

void ModuleEnv::keep_constructor(napi_env env, std::string js_name, napi_ref constructor) {
  auto [slot, inserted] = constructors_.try_emplace(std::move(js_name), constructor);
  if (!inserted) {
    napi_delete_reference(env, slot->second);
    slot->second = constructor;
  }
}

JsResult<napi_value> ModuleEnv::constructor(napi_env env, std::string_view js_name) const {
  auto found = constructors_.find(js_name);
  if (found == constructors_.end())
    return js_fail(napi_generic_failure, "Class `" + std::string(js_name) + "` is not registered in this environment");
  napi_value value = nullptr;
  const napi_status status = napi_get_reference_value(env, found->second, &value);
  if (status != napi_ok || value == nullptr)
    return js_fail(status == napi_ok ? napi_generic_failure : status,
                   "Failed to get the constructor of class `" + std::string(js_name) + "`");
  return value;
}

namespace {

// Strict, so that an assignment that cannot be made throws (and the caller falls back) rather than
// being skipped. Object.defineProperty is taken once, when the function is made.
// The first response with an array of names defines each header (assigning one that an object
// inherits would call its setter); the array then keeps a copy of that object as its `shape`.
// Later ones start from a copy of the shape, whose properties a copy makes its own whatever the
// prototype holds, and only store their values.
constexpr char kResponseMakerSource[] = R"js((function () {
  'use strict';
  const define = Object.defineProperty;
  return function (status, body, elapsedMs, names, ...values) {
    let headers;
    const shape = names.shape;
    if (shape !== undefined) {
      headers = { ...shape };
      for (let i = 0; i < values.length; i++) headers[names[i]] = values[i];
    } else {
      headers = {};
      for (let i = 0; i < values.length; i++) {
        const name = names[i];
        if (name in headers) {
          define(headers, name, { value: values[i], writable: true, enumerable: true, configurable: true });
        } else {
          headers[name] = values[i];
        }
      }
      define(names, 'shape', { value: { ...headers } });
    }
    const out = {};
    out.status = status;
    out.headers = headers;
    out.body = body;
    out.elapsedMs = elapsedMs;
    return out;
  };
})())js";

void clear_exception(napi_env env) {
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
    napi_value ignored = nullptr;
    napi_get_and_clear_last_exception(env, &ignored);
  }
}

}  // namespace

napi_value ModuleEnv::response_maker(napi_env env) {
  napi_value maker = nullptr;
  if (response_maker_) {
    if (napi_get_reference_value(env, response_maker_, &maker) == napi_ok) return maker;
    return nullptr;
  }
  if (response_maker_failed_) return nullptr;
  response_maker_failed_ = true;  // until it is made
  napi_value source = nullptr;
  if (napi_create_string_utf8(env, kResponseMakerSource, sizeof(kResponseMakerSource) - 1, &source) != napi_ok)
    return nullptr;
  if (napi_run_script(env, source, &maker) != napi_ok || maker == nullptr) {
    clear_exception(env);
    return nullptr;
  }
  napi_valuetype type = napi_undefined;
  if (napi_typeof(env, maker, &type) != napi_ok || type != napi_function) return nullptr;
  if (napi_create_reference(env, maker, 1, &response_maker_) != napi_ok) {
    response_maker_ = nullptr;
    return nullptr;
  }
  response_maker_failed_ = false;
  return maker;
}

napi_value ModuleEnv::header_names(napi_env env, std::string_view key) {
  napi_value names = nullptr;
  if (!header_names_ || key != header_names_key_) return nullptr;
  if (napi_get_reference_value(env, header_names_, &names) != napi_ok) return nullptr;
  return names;
}

void ModuleEnv::keep_header_names(napi_env env, std::string key, napi_value names) {
  if (header_names_) napi_delete_reference(env, std::exchange(header_names_, nullptr));
  if (napi_create_reference(env, names, 1, &header_names_) != napi_ok) {
    header_names_ = nullptr;
    return;
  }
  header_names_key_ = std::move(key);
}

}  // namespace tessark::napi
