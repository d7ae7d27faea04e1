/*
 * Defines JavaScript classes from registered entries and ties native objects to their instances.
 * define_class builds the constructor and prototype; new_instance later looks that constructor up
 * through ModuleEnv and calls it with a thread-local flag raised, which lets construction from
 * native code pass where a script's `new` throws. The caller then attaches its object with
 * wrap_tagged, and method callbacks get it back with unwrap_tagged, which checks the same type
 * tag.
 */
#include "napi/js_class.h"

#include <string>
#include <vector>

#include "napi/call_frame.h"
#include "napi/module_env.h"

namespace tessark::napi {
namespace {

thread_local bool t_constructing_for_native = false;

JsResult<napi_value> constructor_without_property(napi_env env, napi_callback_info info) {
  auto frame = CallFrame::read(env, info, 0);
  if (!frame) return std::unexpected(std::move(frame.error()));
  if (t_constructing_for_native) return frame->this_arg();
  // A plain Error, without the code every other failure of the binding carries.
  napi_throw_error(env, nullptr, "Class contains no `constructor`, can not new it!");
  // The exception is already pending, so the failure carries only that status and no text of its
  // own.
  return js_fail(napi_pending_exception, "");
}

}  // namespace

bool constructing_for_native() { return t_constructing_for_native; }

JsResult<napi_value> define_class(napi_env env, const JsClassEntry& entry) {
  napi_callback constructor = &js_callback<constructor_without_property>;
  std::vector<napi_property_descriptor> methods;
  for (const JsProperty& property : entry.properties) {
    if (property.is_constructor) {
      constructor = property.callback;
      continue;
    }
    napi_property_descriptor descriptor{};
    // Borrows the entry's string, which has to stay alive until napi_define_properties below has
    // run.
    descriptor.utf8name = property.name.c_str();
    descriptor.method = property.callback;
    descriptor.attributes = property.attributes;
    methods.push_back(descriptor);
  }
  // The methods go onto the prototype afterwards: napi_define_class would give them a receiver
  // check of V8's own ("Illegal invocation"), and a foreign `this` must meet the unwrap error.
  napi_value klass = nullptr;
  napi_value prototype = nullptr;
  napi_status status =
      napi_define_class(env, entry.js_name.data(), entry.js_name.size(), constructor, nullptr, 0, nullptr, &klass);
  if (status == napi_ok) status = napi_get_named_property(env, klass, "prototype", &prototype);
  if (status == napi_ok && !methods.empty())
    status = napi_define_properties(env, prototype, methods.size(), methods.data());
  if (status != napi_ok) return js_fail(status, "Failed to define class `" + entry.js_name + "`");
  return klass;
}

JsResult<napi_value> new_instance(napi_env env, std::string_view js_name) {
  ModuleEnv* module = ModuleEnv::of(env);
  if (module == nullptr) return js_fail(napi_generic_failure, "The module is not registered in this environment");
  auto constructor = module->constructor(env, js_name);
  if (!constructor) return std::unexpected(std::move(constructor.error()));
  napi_value instance = nullptr;
  // The earlier value is put back rather than false, so a constructor that itself calls
  // new_instance still sees the flag raised afterwards. Restoring before the status check keeps a
  // failed construction from leaving it set.
  const bool outer = t_constructing_for_native;
  t_constructing_for_native = true;
  const napi_status status = napi_new_instance(env, *constructor, 0, nullptr, &instance);
  t_constructing_for_native = outer;
  if (status != napi_ok) return js_fail(status, "Failed to create an instance of class `" + std::string(js_name) + "`");
  return instance;
}

// On failure the native object still belongs to the caller; wrap gives up its unique_ptr only
// after success.
JsResult<void> wrap_tagged(napi_env env, napi_value object, void* native, napi_finalize finalize,
                           const napi_type_tag& tag) {
  napi_status status = napi_type_tag_object(env, object, &tag);
  if (status == napi_ok) status = napi_wrap(env, object, native, finalize, nullptr, nullptr);
  if (status != napi_ok) return js_fail(status, "Failed to initialize class `constructor`");
  return {};
}

JsResult<void*> unwrap_tagged(napi_env env, napi_value object, const napi_type_tag& tag, std::string_view js_name) {
  bool tagged = false;
  napi_status status = napi_check_object_type_tag(env, object, &tag, &tagged);
  // An object without this tag is not an error to Node-API, so it is made one here. This has to
  // come before napi_unwrap, which returns the pointer of any wrapped object, and unwrap casts
  // that pointer to T without a further check.
  if (status == napi_ok && !tagged) status = napi_invalid_arg;
  void* native = nullptr;
  if (status == napi_ok) status = napi_unwrap(env, object, &native);
  if (status == napi_ok && native == nullptr) status = napi_invalid_arg;
  if (status != napi_ok)
    return js_fail(status, "Failed to unwrap exclusive reference of `" + std::string(js_name) + "` type from napi value");
  return native;
}

}  // namespace tessark::napi
