#include <exception>
#include <string>

#include "napi/js_class.h"
#include "napi/js_error.h"
#include "napi/js_runtime.h"
#include "napi/module_env.h"
#include "napi/module_registry.h"
#include "napi/node_api_table.h"

namespace tessark::napi {
namespace {

void release_runtime_at_cleanup(void*) { JsRuntime::release(); }

JsResult<void> define_functions(napi_env env, napi_value exports) {
  for (const JsFunctionEntry& entry : ModuleRegistry::instance().functions()) {
    napi_value function = nullptr;
    napi_status status =
        napi_create_function(env, entry.js_name.data(), entry.js_name.size(), entry.callback, nullptr, &function);
    if (status == napi_ok) status = napi_set_named_property(env, exports, entry.js_name.c_str(), function);
    if (status != napi_ok) return js_fail(status, "Failed to register function `" + entry.js_name + "`");
  }
  return {};
}

JsResult<void> define_classes(napi_env env, napi_value exports, ModuleEnv& module) {
  for (const JsClassEntry& entry : ModuleRegistry::instance().classes()) {
    auto klass = define_class(env, entry);
    if (!klass) return std::unexpected(std::move(klass.error()));
    napi_ref reference = nullptr;
    napi_status status = napi_create_reference(env, *klass, 1, &reference);
    if (status != napi_ok) return js_fail(status, "Failed to create a reference to class `" + entry.js_name + "`");
    module.keep_constructor(env, entry.js_name, reference);
    status = napi_set_named_property(env, exports, entry.js_name.c_str(), *klass);
    if (status != napi_ok) return js_fail(status, "Failed to register class `" + entry.js_name + "`");
  }
  return {};
}

JsResult<void> register_module(napi_env env, napi_value exports) {
  auto module = ModuleEnv::install(env);
  if (!module) return std::unexpected(std::move(module.error()));
  if (auto defined = define_functions(env, exports); !defined) return defined;
  if (auto defined = define_classes(env, exports, **module); !defined) return defined;
  if (auto acquired = JsRuntime::acquire(); !acquired) return acquired;
  const napi_status status = napi_add_env_cleanup_hook(env, &release_runtime_at_cleanup, nullptr);
  if (status != napi_ok) {
    JsRuntime::release();
    return js_fail(status, "Failed to install the environment clean-up hook");
  }
  return {};
}

}  // namespace
}  // namespace tessark::napi

extern "C" __attribute__((visibility("default"))) napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  using namespace tessark::napi;
  resolve_node_api();
  try {
    auto registered = register_module(env, exports);
    if (registered) return exports;
    throw_js_error(env, registered.error());
  } catch (const std::exception& e) {
    throw_js_error(env, JsError{napi_generic_failure, std::string("internal error: ") + e.what()});
  }
  return nullptr;
}
