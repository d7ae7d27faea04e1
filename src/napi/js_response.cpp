#include "napi/js_response.h"

#include <memory>
#include <utility>
#include <vector>

#include "napi/js_convert.h"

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

// Defined rather than assigned: assigning "__proto__" (or any name an object inherits a setter
// for) to a plain object would call the setter and the header would be lost.
JsResult<napi_value> make_headers(napi_env env, const std::map<std::string, std::string>& headers) {
  auto out = make_object(env);
  if (!out) return out;
  std::vector<napi_property_descriptor> properties;
  properties.reserve(headers.size());
  for (const auto& [name, value] : headers) {
    auto key = make_string(env, name);
    if (!key) return key;
    auto text = make_string(env, value);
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

}  // namespace

JsResult<napi_value> response_to_js(napi_env env, HttpResponse&& response) {
  auto out = make_object(env);
  if (!out) return out;
  const std::pair<const char*, JsResult<napi_value>> members[] = {
      {"status", make_uint32(env, response.status)},
      {"headers", make_headers(env, response.headers)},
      {"body", make_buffer(env, std::move(response.body))},
      // Only the low 32 bits: the number is made as an unsigned 32-bit value.
      {"elapsedMs", make_uint32(env, static_cast<uint32_t>(response.elapsed_ms))},
  };
  for (const auto& [name, value] : members) {
    if (!value) return value;
    if (auto set = set_named(env, *out, name, *value); !set) return std::unexpected(std::move(set.error()));
  }
  return out;
}

}  // namespace tessark::napi
