#include "napi/module_env.h"

#include <string>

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

}  // namespace tessark::napi
