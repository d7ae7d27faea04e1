#pragma once

#include <concepts>
#include <memory>
#include <string_view>

#include "napi/js_error.h"
#include "napi/module_registry.h"

namespace tessark::napi {

// A native type that JavaScript objects can carry: its JavaScript class name and a type tag that
// no other native type shares, so an object of another class is refused instead of reinterpreted.
template <typename T>
concept NativeClass = requires {
  { T::kJsName } -> std::convertible_to<std::string_view>;
  { T::kTypeTag } -> std::convertible_to<napi_type_tag>;
};

// napi_define_class from a registered entry: the constructor-flagged property becomes the
// constructor, the others the prototype's methods in list order. Without a constructor property
// `new` throws, and only new_instance can make objects.
JsResult<napi_value> define_class(napi_env env, const JsClassEntry& entry);

// A new object of a registered class of this environment, made without running a constructor
// property; the caller then wraps its native object into it.
JsResult<napi_value> new_instance(napi_env env, std::string_view js_name);
// True while new_instance runs a constructor, for classes whose constructor property must let it.
bool constructing_for_native();

JsResult<void> wrap_tagged(napi_env env, napi_value object, void* native, napi_finalize finalize,
                           const napi_type_tag& tag);
JsResult<void*> unwrap_tagged(napi_env env, napi_value object, const napi_type_tag& tag, std::string_view js_name);

// Attaches `native` to `object`; the object's garbage collection deletes it.
template <NativeClass T>
JsResult<void> wrap(napi_env env, napi_value object, std::unique_ptr<T> native) {
  auto finalize = [](napi_env, void* data, void*) { delete static_cast<T*>(data); };
  auto wrapped = wrap_tagged(env, object, native.get(), finalize, T::kTypeTag);
  if (wrapped) native.release();
  return wrapped;
}

// The native object of `object`; fails with InvalidArg when the object carries another type.
template <NativeClass T>
JsResult<T*> unwrap(napi_env env, napi_value object) {
  auto native = unwrap_tagged(env, object, T::kTypeTag, T::kJsName);
  if (!native) return std::unexpected(std::move(native.error()));
  return static_cast<T*>(*native);
}

}  // namespace tessark::napi
