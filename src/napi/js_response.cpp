#include "napi/js_response.h"

#include <dlfcn.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "napi/js_convert.h"
#include "napi/module_env.h"

namespace tessark::napi {
namespace {

// Below this a copy is cheaper than the bookkeeping of a buffer that owns the body.
constexpr size_t kAdoptFrom = 64 * 1024;

JsResult<napi_value> copy_buffer(napi_env env, const std::string& bytes) {
  napi_value buffer = nullptr;
  void* copied = nullptr;
  const napi_status status = napi_create_buffer_copy(env, bytes.size(), bytes.data(), &copied, &buffer);
  if (status != napi_ok) return js_fail(status, "Failed to create a JavaScript Buffer of the response body");
  return buffer;
}

// A large body becomes the Buffer's memory as it is, freed when the Buffer is collected, so the
// body is never held twice.
JsResult<napi_value> make_buffer(napi_env env, std::string&& bytes) {
  if (bytes.size() < kAdoptFrom) return copy_buffer(env, bytes);
  auto owned = std::make_unique<std::string>(std::move(bytes));
  napi_value buffer = nullptr;
  const napi_status status = napi_create_external_buffer(
      env, owned->size(), owned->data(),
      [](node_api_basic_env, void*, void* hint) { delete static_cast<std::string*>(hint); }, owned.get(), &buffer);
  // Runtimes that forbid memory from outside get a copy.
  if (status != napi_ok) return copy_buffer(env, *owned);
  owned.release();
  return buffer;
}

bool ascii(std::string_view text) {
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  size_t i = 0;
  uint64_t any = 0;
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, text.data() + i, 8);
    any |= w;
  }
  for (; i < text.size(); ++i) any |= static_cast<unsigned char>(text[i]);
  return (any & kHigh) == 0;
}

// Header values are mostly ASCII, which as Latin-1 reads the same and skips the UTF-8 decoder.
JsResult<napi_value> make_text(napi_env env, std::string_view text, bool known_ascii = false) {
  if (!known_ascii && !ascii(text)) return make_string(env, text);
  napi_value value = nullptr;
  const napi_status status = napi_create_string_latin1(env, text.data(), text.size(), &value);
  if (status != napi_ok) return js_fail(status, "Failed to create a JavaScript string");
  return value;
}

// A header name as a property key: made in the engine's table of keys at once, so that the response
// maker's lookups find it there instead of each adding it. Looked up apart from the other Node-API
// functions: recent Node.js releases have it (it is stable from Node-API 10), older ones get a
// plain string.
JsResult<napi_value> make_name(napi_env env, std::string_view name, bool known_ascii = false) {
  using PropertyKey = napi_status (*)(napi_env, const char*, size_t, napi_value*);
  static const auto key = reinterpret_cast<PropertyKey>(dlsym(RTLD_DEFAULT, "node_api_create_property_key_latin1"));
  napi_value value = nullptr;
  const bool is_ascii = known_ascii || ascii(name);
  if (key != nullptr && is_ascii && key(env, name.data(), name.size(), &value) == napi_ok && value != nullptr)
    return value;
  return make_text(env, name, is_ascii);
}

// Defined rather than assigned: assigning "__proto__" (or any name an object inherits a setter
// for) to a plain object would call the setter and the header would be lost.
JsResult<napi_value> make_headers(napi_env env, const HeaderMap& headers) {
  auto out = make_object(env);
  if (!out) return out;
  std::vector<napi_property_descriptor> properties;
  properties.reserve(headers.size());
  const bool plain = headers.plain();
  for (const auto& [name, value] : headers) {
    auto key = make_name(env, name, plain);
    if (!key) return key;
    auto text = make_text(env, value, plain);
    if (!text) return text;
    napi_property_descriptor property{};
    property.name = *key;
    property.value = *text;
    property.attributes = napi_default_jsproperty;
    properties.push_back(property);
  }
  const napi_status status = napi_define_properties(env, *out, properties.size(), properties.data());
  if (status != napi_ok) return js_fail(status, "Failed to set the response headers of an object");
  return out;
}

// The names of `headers` as a JavaScript array: the module's last one when the names are the same.
napi_value header_names(napi_env env, ModuleEnv& module, const HeaderMap& headers) {
  // Each name with its length before it: names may hold any byte.
  thread_local std::string key;
  key.clear();
  for (const auto& [name, value] : headers) {
    const auto size = static_cast<uint32_t>(name.size());
    key.append(reinterpret_cast<const char*>(&size), sizeof size);
    key.append(name);
  }
  if (napi_value kept = module.header_names(env, key)) return kept;
  napi_value names = nullptr;
  if (napi_create_array_with_length(env, headers.size(), &names) != napi_ok) return nullptr;
  uint32_t i = 0;
  const bool plain = headers.plain();
  for (const auto& [name, value] : headers) {
    auto made = make_name(env, name, plain);
    if (!made || napi_set_element(env, names, i++, *made) != napi_ok) return nullptr;
  }
  module.keep_header_names(env, key, names);
  if (key.capacity() > 64 * 1024) std::string().swap(key);  // an unusually large head is not kept
  return names;
}

// The response object made by a JavaScript function rather than property by property through
// Node-API, where each property costs a trip through the engine's slow paths. Same object: members
// assigned in the same order, headers defined as own properties (assigned only when no inherited
// property of that name exists, which for a fresh object is the same thing). nullopt when the
// function cannot be had or fails; the caller then builds the object itself.
std::optional<napi_value> through_maker(napi_env env, napi_value status, napi_value body, napi_value elapsed,
                                        const HeaderMap& headers) {
  ModuleEnv* module = ModuleEnv::of(env);
  if (module == nullptr) return std::nullopt;
  napi_value maker = module->response_maker(env);
  if (maker == nullptr) return std::nullopt;
  napi_value names = header_names(env, *module, headers);
  if (names == nullptr) return std::nullopt;
  // The usual head fits on the stack.
  constexpr size_t kOnStack = 4 + 24;
  const size_t argc = 4 + headers.size();
  napi_value on_stack[kOnStack];
  std::unique_ptr<napi_value[]> on_heap;
  napi_value* argv = on_stack;
  if (argc > kOnStack) argv = (on_heap = std::make_unique<napi_value[]>(argc)).get();
  argv[0] = status;
  argv[1] = body;
  argv[2] = elapsed;
  argv[3] = names;
  size_t at = 4;
  const bool plain = headers.plain();
  for (const auto& [name, value] : headers) {
    auto text = make_text(env, value, plain);
    if (!text) return std::nullopt;
    argv[at++] = *text;
  }
  napi_value undefined = nullptr;
  napi_value result = nullptr;
  if (napi_get_undefined(env, &undefined) != napi_ok) return std::nullopt;
  if (napi_call_function(env, undefined, maker, argc, argv, &result) != napi_ok || result == nullptr) {
    bool pending = false;
    if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
      napi_value ignored = nullptr;
      napi_get_and_clear_last_exception(env, &ignored);
    }
    return std::nullopt;
  }
  return result;
}

}  // namespace

JsResult<napi_value> response_to_js(napi_env env, HttpResponse&& response) {
  auto status = make_uint32(env, response.status);
  auto body = make_buffer(env, std::move(response.body));
  // Only the low 32 bits: the number is made as an unsigned 32-bit value.
  auto elapsed = make_uint32(env, static_cast<uint32_t>(response.elapsed_ms));
  if (status && body && elapsed) {
    if (auto made = through_maker(env, *status, *body, *elapsed, response.headers)) return *made;
  }
  auto out = make_object(env);
  if (!out) return out;
  const std::pair<const char*, JsResult<napi_value>> members[] = {
      {"status", std::move(status)},
      {"headers", make_headers(env, response.headers)},
      {"body", std::move(body)},
      {"elapsedMs", std::move(elapsed)},
  };
  for (const auto& [name, value] : members) {
    if (!value) return value;
    if (auto set = set_named(env, *out, name, *value); !set) return std::unexpected(std::move(set.error()));
  }
  return out;
}

}  // namespace tessark::napi
