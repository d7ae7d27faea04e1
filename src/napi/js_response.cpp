#include "napi/js_response.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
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

// Header values are mostly ASCII, which as Latin-1 reads the same and skips the UTF-8 decoder.
JsResult<napi_value> make_text(napi_env env, const std::string& text) {
  for (unsigned char c : text)
    if (c >= 0x80) return make_string(env, text);
  napi_value value = nullptr;
  const napi_status status = napi_create_string_latin1(env, text.data(), text.size(), &value);
  if (status != napi_ok) return js_fail(status, "Failed to create a JavaScript string");
  return value;
}

// Defined rather than assigned: assigning "__proto__" (or any name an object inherits a setter
// for) to a plain object would call the setter and the header would be lost.
JsResult<napi_value> make_headers(napi_env env, const std::map<std::string, std::string>& headers) {
  auto out = make_object(env);
  if (!out) return out;
  std::vector<napi_property_descriptor> properties;
  properties.reserve(headers.size());
  for (const auto& [name, value] : headers) {
    auto key = make_text(env, name);
    if (!key) return key;
    auto text = make_text(env, value);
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

// The response object made by a JavaScript function rather than property by property through
// Node-API, where each property costs a trip through the engine's slow paths. Same object: members
// assigned in the same order, headers defined as own properties (assigned only when no inherited
// property of that name exists, which for a fresh object is the same thing). nullopt when the
// function cannot be had or fails; the caller then builds the object itself.
std::optional<napi_value> through_maker(napi_env env, napi_value status, napi_value body, napi_value elapsed,
                                        const std::map<std::string, std::string>& headers) {
  ModuleEnv* module = ModuleEnv::of(env);
  if (module == nullptr) return std::nullopt;
  napi_value maker = module->response_maker(env);
  if (maker == nullptr) return std::nullopt;
  std::vector<napi_value> argv;
  argv.reserve(3 + 2 * headers.size());
  argv.push_back(status);
  argv.push_back(body);
  argv.push_back(elapsed);
  for (const auto& [name, value] : headers) {
    auto key = make_text(env, name);
    auto text = make_text(env, value);
    if (!key || !text) return std::nullopt;
    argv.push_back(*key);
    argv.push_back(*text);
  }
  napi_value undefined = nullptr;
  napi_value result = nullptr;
  if (napi_get_undefined(env, &undefined) != napi_ok) return std::nullopt;
  if (napi_call_function(env, undefined, maker, argv.size(), argv.data(), &result) != napi_ok || result == nullptr) {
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
