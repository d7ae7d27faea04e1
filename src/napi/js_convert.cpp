/*
 * Converts values between JavaScript and C++ and words the failures. Arguments go through Node-API
 * getters that do not coerce; when one refuses, its status is kept and a message is built from the
 * value's type or a short description. Describing a value can run script, so describe_value drops
 * any exception this leaves before the caller reports its own failure. The functions that make
 * results share one status check, and copy_buffer_argument takes a body's bytes out of JavaScript
 * memory.
 */
#include "napi/js_convert.h"

#include <string>
#include <optional>

namespace tessark::napi {
namespace {

// An object description lists this many keys at most.
constexpr uint32_t kMaxDescribedKeys = 8;
// Counted in UTF-8 bytes; a longer key is cut there and marked with "..".
constexpr size_t kMaxDescribedKeyLength = 40;

// Reading a function's name or listing an object's keys can run a getter or a proxy trap that
// throws. Left pending, that exception would make later Node-API calls fail and would hide the
// conversion error being reported.
void clear_pending(napi_env env) {
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
    napi_value ignored = nullptr;
    napi_get_and_clear_last_exception(env, &ignored);
  }
}

// A short string is copied out in one call: the engine measures a string's UTF-8 length by
// walking it, as it does again to copy it.
napi_status read_utf8(napi_env env, napi_value value, std::string& text) {
  // Holds 255 bytes and the terminator. A count of up to 250 proves the string whole, since even a
  // four-byte character would still have fitted; from 251 on it may be cut, so a 253-byte string
  // is measured and copied again.
  char buffer[256];
  size_t copied = 0;
  // A value that is not a string fails here with the getter's own status, and text stays
  // untouched.
  napi_status status = napi_get_value_string_utf8(env, value, buffer, sizeof buffer, &copied);
  if (status != napi_ok) return status;
  // The copy stops short of a character that does not fit: with room for the longest left over,
  // it is the whole string.
  if (copied + 4 < sizeof buffer - 1) {
    text.assign(buffer, copied);
    return napi_ok;
  }
  size_t length = 0;
  status = napi_get_value_string_utf8(env, value, nullptr, 0, &length);
  if (status != napi_ok) return status;
  // The length excludes the terminator, hence length + 1 as the size below: the extra byte lands
  // on the null that std::string keeps after its contents.
  text.assign(length, '\0');
  status = napi_get_value_string_utf8(env, value, text.data(), length + 1, &copied);
  if (status == napi_ok) text.resize(copied);
  return status;
}

std::optional<std::string> read_string(napi_env env, napi_value value) {
  std::string text;
  if (read_utf8(env, value, text) != napi_ok) return std::nullopt;
  return text;
}

std::optional<std::string> coerced_text(napi_env env, napi_value value) {
  napi_value text = nullptr;
  if (napi_coerce_to_string(env, value, &text) != napi_ok) return std::nullopt;
  return read_string(env, text);
}

// Script can redefine a function's name as any value, so only a string is accepted. A function
// called send gives "function send(..)"; an empty or unreadable name gives "function
// anonymous(..)".
std::string describe_function(napi_env env, napi_value value) {
  std::string name;
  napi_value name_value = nullptr;
  if (napi_get_named_property(env, value, "name", &name_value) == napi_ok) {
    napi_valuetype type = napi_undefined;
    if (napi_typeof(env, name_value, &type) == napi_ok && type == napi_string)
      name = read_string(env, name_value).value_or("");
  }
  return "function " + (name.empty() ? std::string("anonymous") : name) + "(..)";
}

std::string describe_object(napi_env env, napi_value value) {
  bool is_array = false;
  // Arrays have to be caught first, because napi_typeof reports them as plain objects and their
  // indexes would be listed as keys.
  if (napi_is_array(env, value, &is_array) == napi_ok && is_array) {
    uint32_t length = 0;
    napi_get_array_length(env, value, &length);
    return "Array of length " + std::to_string(length);
  }
  napi_value names = nullptr;
  uint32_t count = 0;
  if (napi_get_property_names(env, value, &names) != napi_ok ||
      napi_get_array_length(env, names, &count) != napi_ok)
    return "Object";
  if (count == 0) return "Object {}";
  std::string out = "Object {";
  for (uint32_t i = 0; i < count && i < kMaxDescribedKeys; ++i) {
    napi_value key = nullptr;
    // Stands in for a key that cannot be read, so that one bad key does not end the listing.
    std::string text = "?";
    if (napi_get_element(env, names, i, &key) == napi_ok) text = coerced_text(env, key).value_or("?");
    if (text.size() > kMaxDescribedKeyLength) text = text.substr(0, kMaxDescribedKeyLength) + "..";
    if (i > 0) out += ", ";
    out += text;
  }
  // With ten keys a to j the result is "Object {a, b, c, d, e, f, g, h, .. 2 more}".
  if (count > kMaxDescribedKeys) out += ", .. " + std::to_string(count - kMaxDescribedKeys) + " more";
  out += "}";
  return out;
}

// Names only the type, not the value: a string given to to_uint32 yields "Failed to convert
// JavaScript value of type String into an unsigned 32-bit integer: a number is expected".
std::string number_failure(napi_env env, napi_value value, std::string_view target) {
  auto type = type_of(env, value);
  const std::string_view name = type ? type_name(*type) : "Unknown";
  return "Failed to convert JavaScript value of type " + std::string(name) + " into " + std::string(target) + ": a number is expected";
}

// Fails only when the getter does, which is about the type; a number that does not fit the target
// is converted by the getter's own rules and reported as success.
template <typename T, typename Getter>
JsResult<T> get_number(napi_env env, napi_value value, std::string_view target, Getter getter) {
  T result{};
  const napi_status status = getter(env, value, &result);
  if (status == napi_ok) return result;
  return js_fail(status, number_failure(env, value, target));
}

}  // namespace

std::string_view type_name(napi_valuetype type) {
  switch (type) {
    case napi_undefined: return "Undefined";
    case napi_null: return "Null";
    case napi_boolean: return "Boolean";
    case napi_number: return "Number";
    case napi_string: return "String";
    case napi_symbol: return "Symbol";
    case napi_object: return "Object";
    case napi_function: return "Function";
    case napi_external: return "External";
    // A BigInt ends up here too.
    default: return "Unknown";
  }
}

JsResult<napi_valuetype> type_of(napi_env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  const napi_status status = napi_typeof(env, value, &type);
  if (status != napi_ok) return js_fail(status, "Failed to get the type of a JavaScript value");
  return type;
}

// A string is shown as "String", never by its text, and a symbol by its type name, since coercing
// a symbol to a string throws.
std::string describe_value(napi_env env, napi_value value) {
  auto type = type_of(env, value);
  if (!type) return "Unknown";
  std::string out;
  switch (*type) {
    case napi_boolean:
    case napi_number: out = coerced_text(env, value).value_or(std::string(type_name(*type))); break;
    case napi_function: out = describe_function(env, value); break;
    case napi_object: out = describe_object(env, value); break;
    default: out = type_name(*type);
  }
  // Runs after every branch, because each helper may have stopped at a call that threw and
  // returned its fallback text.
  clear_pending(env);
  return out;
}

JsResult<std::string> to_string(napi_env env, napi_value value) {
  std::string text;
  const napi_status status = read_utf8(env, value, text);
  if (status == napi_ok) return text;
  // The status was saved before describe_value makes further Node-API calls, so the failure still
  // reports why the string read was refused.
  return js_fail(status, "Failed to convert JavaScript value `" + describe_value(env, value) + "` into a string: a string is expected");
}

// A fraction is truncated, and NaN and the infinities read as 0 without a failure, so a caller
// that must refuse them has to check for itself.
JsResult<int64_t> to_int64(napi_env env, napi_value value) {
  return get_number<int64_t>(env, value, "a signed 64-bit integer", napi_get_value_int64);
}

// Out-of-range numbers wrap modulo 2^32 instead of failing: -1 arrives as 4294967295, and
// 4294967296 as 0.
JsResult<uint32_t> to_uint32(napi_env env, napi_value value) {
  return get_number<uint32_t>(env, value, "an unsigned 32-bit integer", napi_get_value_uint32);
}

JsResult<double> to_double(napi_env env, napi_value value) {
  return get_number<double>(env, value, "a double", napi_get_value_double);
}

namespace {

JsResult<napi_value> made(napi_status status, napi_value value, std::string_view what) {
  if (status == napi_ok) return value;
  return js_fail(status, "Failed to create a JavaScript " + std::string(what));
}

}  // namespace

JsResult<napi_value> undefined_value(napi_env env) {
  napi_value value = nullptr;
  const napi_status status = napi_get_undefined(env, &value);
  return made(status, value, "undefined");
}

JsResult<napi_value> null_value(napi_env env) {
  napi_value value = nullptr;
  const napi_status status = napi_get_null(env, &value);
  return made(status, value, "null");
}

JsResult<napi_value> make_boolean(napi_env env, bool flag) {
  napi_value value = nullptr;
  const napi_status status = napi_get_boolean(env, flag, &value);
  return made(status, value, "boolean");
}

// The result is a Number, not a BigInt, so integers beyond 2^53 may be rounded: 9007199254740993
// becomes 9007199254740992.
JsResult<napi_value> make_int64(napi_env env, int64_t number) {
  napi_value value = nullptr;
  const napi_status status = napi_create_int64(env, number, &value);
  return made(status, value, "number from a signed 64-bit integer");
}

JsResult<napi_value> make_uint32(napi_env env, uint32_t number) {
  napi_value value = nullptr;
  const napi_status status = napi_create_uint32(env, number, &value);
  return made(status, value, "number from an unsigned 32-bit integer");
}

JsResult<napi_value> make_double(napi_env env, double number) {
  napi_value value = nullptr;
  const napi_status status = napi_create_double(env, number, &value);
  return made(status, value, "number from a double");
}

// The length is passed explicitly, so the view needs no terminator and may contain null
// characters.
JsResult<napi_value> make_string(napi_env env, std::string_view text) {
  napi_value value = nullptr;
  const napi_status status = napi_create_string_utf8(env, text.data(), text.size(), &value);
  return made(status, value, "string");
}

JsResult<napi_value> make_object(napi_env env) {
  napi_value value = nullptr;
  const napi_status status = napi_create_object(env, &value);
  return made(status, value, "object");
}

JsResult<void> set_named(napi_env env, napi_value object, const char* name, napi_value value) {
  const napi_status status = napi_set_named_property(env, object, name, value);
  if (status == napi_ok) return {};
  return js_fail(status, std::string("Failed to set property `") + name + "` of an object");
}

JsResult<std::optional<std::string>> copy_buffer_argument(napi_env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  napi_status status = napi_typeof(env, value, &type);
  if (status != napi_ok) return js_fail(status, "Failed to convert the given value into an optional Buffer");
  // Success with an empty optional means no body; an empty Buffer instead gives a present string
  // of length 0.
  if (type == napi_undefined || type == napi_null) return std::optional<std::string>{};
  // Every refusal reports napi_invalid_arg, whichever Node-API call turned the value down.
  auto refused = [&] {
    return js_fail(napi_invalid_arg, "Failed to convert JavaScript value `" + describe_value(env, value) +
                                         "` into the body: a Buffer or Uint8Array is expected (undefined or null for none)");
  };
  if (type != napi_object) return refused();
  // A strong reference keeps the Buffer from being collected while its memory is read.
  napi_ref reference = nullptr;
  if (napi_create_reference(env, value, 1, &reference) != napi_ok) return refused();
  void* data = nullptr;
  size_t length = 0;
  status = napi_get_buffer_info(env, value, &data, &length);
  std::optional<std::string> bytes;
  // Copies by length, so zero bytes in the body are kept.
  if (status == napi_ok) bytes.emplace(static_cast<const char*>(data), length);
  // The reference is released before the status is tested, so a refused value does not leak it.
  napi_reference_unref(env, reference, nullptr);
  napi_delete_reference(env, reference);
  if (status != napi_ok) return refused();
  return bytes;
}

}  // namespace tessark::napi
