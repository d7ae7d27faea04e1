#include "napi/node_api_table.h"

#include <dlfcn.h>

#include <atomic>

namespace tessark::napi {
namespace {

// X(name, parameters, arguments): every Node-API function of level 8 that returns a status.
#define TESSARK_NODE_API_FUNCTIONS(X) \
  X(napi_get_last_error_info, (node_api_basic_env env, const napi_extended_error_info** result), (env, result)) \
  X(napi_get_undefined, (napi_env env, napi_value* result), (env, result)) \
  X(napi_get_null, (napi_env env, napi_value* result), (env, result)) \
  X(napi_get_global, (napi_env env, napi_value* result), (env, result)) \
  X(napi_get_boolean, (napi_env env, bool value, napi_value* result), (env, value, result)) \
  X(napi_create_object, (napi_env env, napi_value* result), (env, result)) \
  X(napi_create_array, (napi_env env, napi_value* result), (env, result)) \
  X(napi_create_array_with_length, (napi_env env, size_t length, napi_value* result), (env, length, result)) \
  X(napi_create_double, (napi_env env, double value, napi_value* result), (env, value, result)) \
  X(napi_create_int32, (napi_env env, int32_t value, napi_value* result), (env, value, result)) \
  X(napi_create_uint32, (napi_env env, uint32_t value, napi_value* result), (env, value, result)) \
  X(napi_create_int64, (napi_env env, int64_t value, napi_value* result), (env, value, result)) \
  X(napi_create_string_latin1, (napi_env env, const char* str, size_t length, napi_value* result), (env, str, length, result)) \
  X(napi_create_string_utf8, (napi_env env, const char* str, size_t length, napi_value* result), (env, str, length, result)) \
  X(napi_create_string_utf16, (napi_env env, const char16_t* str, size_t length, napi_value* result), (env, str, length, result)) \
  X(napi_create_symbol, (napi_env env, napi_value description, napi_value* result), (env, description, result)) \
  X(napi_create_function, (napi_env env, const char* utf8name, size_t length, napi_callback cb, void* data, napi_value* result), (env, utf8name, length, cb, data, result)) \
  X(napi_create_error, (napi_env env, napi_value code, napi_value msg, napi_value* result), (env, code, msg, result)) \
  X(napi_create_type_error, (napi_env env, napi_value code, napi_value msg, napi_value* result), (env, code, msg, result)) \
  X(napi_create_range_error, (napi_env env, napi_value code, napi_value msg, napi_value* result), (env, code, msg, result)) \
  X(napi_typeof, (napi_env env, napi_value value, napi_valuetype* result), (env, value, result)) \
  X(napi_get_value_double, (napi_env env, napi_value value, double* result), (env, value, result)) \
  X(napi_get_value_int32, (napi_env env, napi_value value, int32_t* result), (env, value, result)) \
  X(napi_get_value_uint32, (napi_env env, napi_value value, uint32_t* result), (env, value, result)) \
  X(napi_get_value_int64, (napi_env env, napi_value value, int64_t* result), (env, value, result)) \
  X(napi_get_value_bool, (napi_env env, napi_value value, bool* result), (env, value, result)) \
  X(napi_get_value_string_latin1, (napi_env env, napi_value value, char* buf, size_t bufsize, size_t* result), (env, value, buf, bufsize, result)) \
  X(napi_get_value_string_utf8, (napi_env env, napi_value value, char* buf, size_t bufsize, size_t* result), (env, value, buf, bufsize, result)) \
  X(napi_get_value_string_utf16, (napi_env env, napi_value value, char16_t* buf, size_t bufsize, size_t* result), (env, value, buf, bufsize, result)) \
  X(napi_coerce_to_bool, (napi_env env, napi_value value, napi_value* result), (env, value, result)) \
  X(napi_coerce_to_number, (napi_env env, napi_value value, napi_value* result), (env, value, result)) \
  X(napi_coerce_to_object, (napi_env env, napi_value value, napi_value* result), (env, value, result)) \
  X(napi_coerce_to_string, (napi_env env, napi_value value, napi_value* result), (env, value, result)) \
  X(napi_get_prototype, (napi_env env, napi_value object, napi_value* result), (env, object, result)) \
  X(napi_get_property_names, (napi_env env, napi_value object, napi_value* result), (env, object, result)) \
  X(napi_set_property, (napi_env env, napi_value object, napi_value key, napi_value value), (env, object, key, value)) \
  X(napi_has_property, (napi_env env, napi_value object, napi_value key, bool* result), (env, object, key, result)) \
  X(napi_get_property, (napi_env env, napi_value object, napi_value key, napi_value* result), (env, object, key, result)) \
  X(napi_delete_property, (napi_env env, napi_value object, napi_value key, bool* result), (env, object, key, result)) \
  X(napi_has_own_property, (napi_env env, napi_value object, napi_value key, bool* result), (env, object, key, result)) \
  X(napi_set_named_property, (napi_env env, napi_value object, const char* utf8name, napi_value value), (env, object, utf8name, value)) \
  X(napi_has_named_property, (napi_env env, napi_value object, const char* utf8name, bool* result), (env, object, utf8name, result)) \
  X(napi_get_named_property, (napi_env env, napi_value object, const char* utf8name, napi_value* result), (env, object, utf8name, result)) \
  X(napi_set_element, (napi_env env, napi_value object, uint32_t index, napi_value value), (env, object, index, value)) \
  X(napi_has_element, (napi_env env, napi_value object, uint32_t index, bool* result), (env, object, index, result)) \
  X(napi_get_element, (napi_env env, napi_value object, uint32_t index, napi_value* result), (env, object, index, result)) \
  X(napi_delete_element, (napi_env env, napi_value object, uint32_t index, bool* result), (env, object, index, result)) \
  X(napi_define_properties, (napi_env env, napi_value object, size_t property_count, const napi_property_descriptor* properties), (env, object, property_count, properties)) \
  X(napi_is_array, (napi_env env, napi_value value, bool* result), (env, value, result)) \
  X(napi_get_array_length, (napi_env env, napi_value value, uint32_t* result), (env, value, result)) \
  X(napi_strict_equals, (napi_env env, napi_value lhs, napi_value rhs, bool* result), (env, lhs, rhs, result)) \
  X(napi_call_function, (napi_env env, napi_value recv, napi_value func, size_t argc, const napi_value* argv, napi_value* result), (env, recv, func, argc, argv, result)) \
  X(napi_new_instance, (napi_env env, napi_value constructor, size_t argc, const napi_value* argv, napi_value* result), (env, constructor, argc, argv, result)) \
  X(napi_instanceof, (napi_env env, napi_value object, napi_value constructor, bool* result), (env, object, constructor, result)) \
  X(napi_get_cb_info, (napi_env env, napi_callback_info cbinfo, size_t* argc, napi_value* argv, napi_value* this_arg, void** data), (env, cbinfo, argc, argv, this_arg, data)) \
  X(napi_get_new_target, (napi_env env, napi_callback_info cbinfo, napi_value* result), (env, cbinfo, result)) \
  X(napi_define_class, (napi_env env, const char* utf8name, size_t length, napi_callback constructor, void* data, size_t property_count, const napi_property_descriptor* properties, napi_value* result), (env, utf8name, length, constructor, data, property_count, properties, result)) \
  X(napi_wrap, (napi_env env, napi_value js_object, void* native_object, node_api_basic_finalize finalize_cb, void* finalize_hint, napi_ref* result), (env, js_object, native_object, finalize_cb, finalize_hint, result)) \
  X(napi_unwrap, (napi_env env, napi_value js_object, void** result), (env, js_object, result)) \
  X(napi_remove_wrap, (napi_env env, napi_value js_object, void** result), (env, js_object, result)) \
  X(napi_create_external, (napi_env env, void* data, node_api_basic_finalize finalize_cb, void* finalize_hint, napi_value* result), (env, data, finalize_cb, finalize_hint, result)) \
  X(napi_get_value_external, (napi_env env, napi_value value, void** result), (env, value, result)) \
  X(napi_create_reference, (napi_env env, napi_value value, uint32_t initial_refcount, napi_ref* result), (env, value, initial_refcount, result)) \
  X(napi_delete_reference, (napi_env env, napi_ref ref), (env, ref)) \
  X(napi_reference_ref, (napi_env env, napi_ref ref, uint32_t* result), (env, ref, result)) \
  X(napi_reference_unref, (napi_env env, napi_ref ref, uint32_t* result), (env, ref, result)) \
  X(napi_get_reference_value, (napi_env env, napi_ref ref, napi_value* result), (env, ref, result)) \
  X(napi_open_handle_scope, (napi_env env, napi_handle_scope* result), (env, result)) \
  X(napi_close_handle_scope, (napi_env env, napi_handle_scope scope), (env, scope)) \
  X(napi_open_escapable_handle_scope, (napi_env env, napi_escapable_handle_scope* result), (env, result)) \
  X(napi_close_escapable_handle_scope, (napi_env env, napi_escapable_handle_scope scope), (env, scope)) \
  X(napi_escape_handle, (napi_env env, napi_escapable_handle_scope scope, napi_value escapee, napi_value* result), (env, scope, escapee, result)) \
  X(napi_throw, (napi_env env, napi_value error), (env, error)) \
  X(napi_throw_error, (napi_env env, const char* code, const char* msg), (env, code, msg)) \
  X(napi_throw_type_error, (napi_env env, const char* code, const char* msg), (env, code, msg)) \
  X(napi_throw_range_error, (napi_env env, const char* code, const char* msg), (env, code, msg)) \
  X(napi_is_error, (napi_env env, napi_value value, bool* result), (env, value, result)) \
  X(napi_is_exception_pending, (napi_env env, bool* result), (env, result)) \
  X(napi_get_and_clear_last_exception, (napi_env env, napi_value* result), (env, result)) \
  X(napi_is_arraybuffer, (napi_env env, napi_value value, bool* result), (env, value, result)) \
  X(napi_create_arraybuffer, (napi_env env, size_t byte_length, void** data, napi_value* result), (env, byte_length, data, result)) \
  X(napi_create_external_arraybuffer, (napi_env env, void* external_data, size_t byte_length, node_api_basic_finalize finalize_cb, void* finalize_hint, napi_value* result), (env, external_data, byte_length, finalize_cb, finalize_hint, result)) \
  X(napi_get_arraybuffer_info, (napi_env env, napi_value arraybuffer, void** data, size_t* byte_length), (env, arraybuffer, data, byte_length)) \
  X(napi_is_typedarray, (napi_env env, napi_value value, bool* result), (env, value, result)) \
  X(napi_create_typedarray, (napi_env env, napi_typedarray_type type, size_t length, napi_value arraybuffer, size_t byte_offset, napi_value* result), (env, type, length, arraybuffer, byte_offset, result)) \
  X(napi_get_typedarray_info, (napi_env env, napi_value typedarray, napi_typedarray_type* type, size_t* length, void** data, napi_value* arraybuffer, size_t* byte_offset), (env, typedarray, type, length, data, arraybuffer, byte_offset)) \
  X(napi_create_dataview, (napi_env env, size_t length, napi_value arraybuffer, size_t byte_offset, napi_value* result), (env, length, arraybuffer, byte_offset, result)) \
  X(napi_is_dataview, (napi_env env, napi_value value, bool* result), (env, value, result)) \
  X(napi_get_dataview_info, (napi_env env, napi_value dataview, size_t* bytelength, void** data, napi_value* arraybuffer, size_t* byte_offset), (env, dataview, bytelength, data, arraybuffer, byte_offset)) \
  X(napi_get_version, (node_api_basic_env env, uint32_t* result), (env, result)) \
  X(napi_create_promise, (napi_env env, napi_deferred* deferred, napi_value* promise), (env, deferred, promise)) \
  X(napi_resolve_deferred, (napi_env env, napi_deferred deferred, napi_value resolution), (env, deferred, resolution)) \
  X(napi_reject_deferred, (napi_env env, napi_deferred deferred, napi_value rejection), (env, deferred, rejection)) \
  X(napi_is_promise, (napi_env env, napi_value value, bool* is_promise), (env, value, is_promise)) \
  X(napi_run_script, (napi_env env, napi_value script, napi_value* result), (env, script, result)) \
  X(napi_adjust_external_memory, (node_api_basic_env env, int64_t change_in_bytes, int64_t* adjusted_value), (env, change_in_bytes, adjusted_value)) \
  X(napi_create_date, (napi_env env, double time, napi_value* result), (env, time, result)) \
  X(napi_is_date, (napi_env env, napi_value value, bool* is_date), (env, value, is_date)) \
  X(napi_get_date_value, (napi_env env, napi_value value, double* result), (env, value, result)) \
  X(napi_add_finalizer, (napi_env env, napi_value js_object, void* finalize_data, node_api_basic_finalize finalize_cb, void* finalize_hint, napi_ref* result), (env, js_object, finalize_data, finalize_cb, finalize_hint, result)) \
  X(napi_create_bigint_int64, (napi_env env, int64_t value, napi_value* result), (env, value, result)) \
  X(napi_create_bigint_uint64, (napi_env env, uint64_t value, napi_value* result), (env, value, result)) \
  X(napi_create_bigint_words, (napi_env env, int sign_bit, size_t word_count, const uint64_t* words, napi_value* result), (env, sign_bit, word_count, words, result)) \
  X(napi_get_value_bigint_int64, (napi_env env, napi_value value, int64_t* result, bool* lossless), (env, value, result, lossless)) \
  X(napi_get_value_bigint_uint64, (napi_env env, napi_value value, uint64_t* result, bool* lossless), (env, value, result, lossless)) \
  X(napi_get_value_bigint_words, (napi_env env, napi_value value, int* sign_bit, size_t* word_count, uint64_t* words), (env, value, sign_bit, word_count, words)) \
  X(napi_get_all_property_names, (napi_env env, napi_value object, napi_key_collection_mode key_mode, napi_key_filter key_filter, napi_key_conversion key_conversion, napi_value* result), (env, object, key_mode, key_filter, key_conversion, result)) \
  X(napi_set_instance_data, (node_api_basic_env env, void* data, napi_finalize finalize_cb, void* finalize_hint), (env, data, finalize_cb, finalize_hint)) \
  X(napi_get_instance_data, (node_api_basic_env env, void** data), (env, data)) \
  X(napi_detach_arraybuffer, (napi_env env, napi_value arraybuffer), (env, arraybuffer)) \
  X(napi_is_detached_arraybuffer, (napi_env env, napi_value value, bool* result), (env, value, result)) \
  X(napi_type_tag_object, (napi_env env, napi_value value, const napi_type_tag* type_tag), (env, value, type_tag)) \
  X(napi_check_object_type_tag, (napi_env env, napi_value value, const napi_type_tag* type_tag, bool* result), (env, value, type_tag, result)) \
  X(napi_object_freeze, (napi_env env, napi_value object), (env, object)) \
  X(napi_object_seal, (napi_env env, napi_value object), (env, object)) \
  X(napi_async_init, (napi_env env, napi_value async_resource, napi_value async_resource_name, napi_async_context* result), (env, async_resource, async_resource_name, result)) \
  X(napi_async_destroy, (napi_env env, napi_async_context async_context), (env, async_context)) \
  X(napi_make_callback, (napi_env env, napi_async_context async_context, napi_value recv, napi_value func, size_t argc, const napi_value* argv, napi_value* result), (env, async_context, recv, func, argc, argv, result)) \
  X(napi_create_buffer, (napi_env env, size_t length, void** data, napi_value* result), (env, length, data, result)) \
  X(napi_create_external_buffer, (napi_env env, size_t length, void* data, node_api_basic_finalize finalize_cb, void* finalize_hint, napi_value* result), (env, length, data, finalize_cb, finalize_hint, result)) \
  X(napi_create_buffer_copy, (napi_env env, size_t length, const void* data, void** result_data, napi_value* result), (env, length, data, result_data, result)) \
  X(napi_is_buffer, (napi_env env, napi_value value, bool* result), (env, value, result)) \
  X(napi_get_buffer_info, (napi_env env, napi_value value, void** data, size_t* length), (env, value, data, length)) \
  X(napi_create_async_work, (napi_env env, napi_value async_resource, napi_value async_resource_name, napi_async_execute_callback execute, napi_async_complete_callback complete, void* data, napi_async_work* result), (env, async_resource, async_resource_name, execute, complete, data, result)) \
  X(napi_delete_async_work, (napi_env env, napi_async_work work), (env, work)) \
  X(napi_queue_async_work, (node_api_basic_env env, napi_async_work work), (env, work)) \
  X(napi_cancel_async_work, (node_api_basic_env env, napi_async_work work), (env, work)) \
  X(napi_get_node_version, (node_api_basic_env env, const napi_node_version** version), (env, version)) \
  X(napi_get_uv_event_loop, (node_api_basic_env env, struct uv_loop_s** loop), (env, loop)) \
  X(napi_fatal_exception, (napi_env env, napi_value err), (env, err)) \
  X(napi_add_env_cleanup_hook, (node_api_basic_env env, napi_cleanup_hook fun, void* arg), (env, fun, arg)) \
  X(napi_remove_env_cleanup_hook, (node_api_basic_env env, napi_cleanup_hook fun, void* arg), (env, fun, arg)) \
  X(napi_open_callback_scope, (napi_env env, napi_value resource_object, napi_async_context context, napi_callback_scope* result), (env, resource_object, context, result)) \
  X(napi_close_callback_scope, (napi_env env, napi_callback_scope scope), (env, scope)) \
  X(napi_create_threadsafe_function, (napi_env env, napi_value func, napi_value async_resource, napi_value async_resource_name, size_t max_queue_size, size_t initial_thread_count, void* thread_finalize_data, napi_finalize thread_finalize_cb, void* context, napi_threadsafe_function_call_js call_js_cb, napi_threadsafe_function* result), (env, func, async_resource, async_resource_name, max_queue_size, initial_thread_count, thread_finalize_data, thread_finalize_cb, context, call_js_cb, result)) \
  X(napi_get_threadsafe_function_context, (napi_threadsafe_function func, void** result), (func, result)) \
  X(napi_call_threadsafe_function, (napi_threadsafe_function func, void* data, napi_threadsafe_function_call_mode is_blocking), (func, data, is_blocking)) \
  X(napi_acquire_threadsafe_function, (napi_threadsafe_function func), (func)) \
  X(napi_release_threadsafe_function, (napi_threadsafe_function func, napi_threadsafe_function_release_mode mode), (func, mode)) \
  X(napi_unref_threadsafe_function, (node_api_basic_env env, napi_threadsafe_function func), (env, func)) \
  X(napi_ref_threadsafe_function, (node_api_basic_env env, napi_threadsafe_function func), (env, func)) \
  X(napi_add_async_cleanup_hook, (node_api_basic_env env, napi_async_cleanup_hook hook, void* arg, napi_async_cleanup_hook_handle* remove_handle), (env, hook, arg, remove_handle)) \
  X(napi_remove_async_cleanup_hook, (napi_async_cleanup_hook_handle remove_handle), (remove_handle))


enum FunctionIndex : size_t {
#define TESSARK_INDEX(name, params, args) k_##name,
  TESSARK_NODE_API_FUNCTIONS(TESSARK_INDEX)
#undef TESSARK_INDEX
  kFunctionCount
};

constexpr const char* kFunctionNames[kFunctionCount] = {
#define TESSARK_NAME(name, params, args) #name,
    TESSARK_NODE_API_FUNCTIONS(TESSARK_NAME)
#undef TESSARK_NAME
};

// Written at load and at every registration (possibly from several worker threads at once, always
// with the same values), read on every call.
std::atomic<void*> g_targets[kFunctionCount];

[[gnu::constructor]] void resolve_at_load() { resolve_node_api(); }

}  // namespace

void resolve_node_api() {
  for (size_t i = 0; i < kFunctionCount; ++i)
    g_targets[i].store(dlsym(RTLD_DEFAULT, kFunctionNames[i]), std::memory_order_release);
}

std::vector<std::string_view> missing_node_api_functions() {
  std::vector<std::string_view> missing;
  for (size_t i = 0; i < kFunctionCount; ++i)
    if (g_targets[i].load(std::memory_order_acquire) == nullptr) missing.emplace_back(kFunctionNames[i]);
  return missing;
}

size_t node_api_function_count() { return kFunctionCount; }

}  // namespace tessark::napi

extern "C" {
#define TESSARK_FORWARD(name, params, args)                                                        \
  napi_status name params {                                                                        \
    void* target = tessark::napi::g_targets[tessark::napi::k_##name].load(std::memory_order_acquire); \
    if (target == nullptr) return napi_generic_failure;                                            \
    return reinterpret_cast<decltype(&::name)>(target) args;                                       \
  }
TESSARK_NODE_API_FUNCTIONS(TESSARK_FORWARD)
#undef TESSARK_FORWARD
}
