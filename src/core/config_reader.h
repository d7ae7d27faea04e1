#pragma once

// The one set of rules by which every configuration record is read from JSON text: the object form (keys and
// camelCase aliases, unknown keys skipped, a field named twice is an error), the array form (field values in
// declaration order), the field kinds with their range checks, optional values, enumerations, and the error
// texts with their positions. Record readers (PoolConfig::from_json and the others) are written on top of it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/json_reader.h"

namespace tessark {

using ConfigError = json::Error;
template <typename T>
using ConfigResult = std::expected<T, ConfigError>;
using ConfigStatus = std::expected<void, ConfigError>;

// What a record does with a field that its text leaves out.
enum class FieldPresence : uint8_t {
  Defaulted,  // takes its default in both forms
  Optional,   // absent in the object form; in the array form its element must be given (null: absent)
  Required,   // must be given in both forms
};

struct FieldSpec {
  std::string_view name;   // snake_case; the name errors use
  std::string_view alias;  // camelCase, or empty
  FieldPresence presence;
};

struct RecordShape {
  std::string_view name;  // "PoolConfig": errors say "struct PoolConfig"
  std::span<const FieldSpec> fields;
};

class ConfigReader {
 public:
  explicit ConfigReader(std::string_view text) : cursor_(text) {}

  // Field kinds. Each reads one value at the current position.
  ConfigResult<bool> read_bool();
  ConfigResult<uint32_t> read_u32();
  ConfigResult<uint64_t> read_u64();
  ConfigResult<size_t> read_usize();
  ConfigResult<double> read_f64();
  ConfigResult<std::string> read_string();
  ConfigResult<std::vector<std::string>> read_string_list();
  ConfigResult<std::map<std::string, std::string>> read_string_map();
  ConfigResult<std::vector<uint8_t>> read_bytes();
  // A variant name (string or {"Name": null}); gives its index in `variants`.
  ConfigResult<size_t> read_enum(std::span<const std::string_view> variants);

  // Consumes a literal null if one is next; true when it did.
  ConfigResult<bool> read_null();

  // `read` is any callable returning ConfigResult<T>; null gives an empty optional.
  template <typename F>
  auto read_optional(F&& read) -> ConfigResult<std::optional<typename std::invoke_result_t<F>::value_type>> {
    using T = typename std::invoke_result_t<F>::value_type;
    auto is_null = read_null();
    if (!is_null) return std::unexpected(std::move(is_null.error()));
    if (*is_null) return std::optional<T>{};
    auto v = read();
    if (!v) return std::unexpected(std::move(v.error()));
    return std::optional<T>{std::move(*v)};
  }

  // Reads a record in either form. `read_field(i)` must read the value of field i at the current position
  // (and store it); fields not given keep whatever the record was initialised with (its defaults).
  template <typename F>
  ConfigStatus read_record(const RecordShape& shape, F&& read_field) {
    using Fn = std::remove_reference_t<F>;
    return read_record_impl(
        shape, [](void* fn, size_t i) -> ConfigStatus { return (*static_cast<Fn*>(fn))(i); },
        const_cast<void*>(static_cast<const void*>(&read_field)));
  }

  // After the top-level value: only whitespace may remain.
  ConfigStatus finish();

  // While a scope is alive, error texts name the kind of an offending value but not the value itself.
  class SecretScope {
   public:
    explicit SecretScope(ConfigReader& r) : r_(&r) { ++r_->secret_depth_; }
    SecretScope(const SecretScope&) = delete;
    SecretScope& operator=(const SecretScope&) = delete;
    ~SecretScope() { --r_->secret_depth_; }

   private:
    ConfigReader* r_;
  };
  SecretScope secret_scope() { return SecretScope(*this); }

  json::Cursor& cursor() { return cursor_; }

 private:
  class Walk;

  // Reads an array or an object whose opening bracket is one of `opens`: counts its nesting level, lets
  // `body(opening byte)` walk the inside, and takes the closing bracket.
  template <typename Body>
  ConfigStatus read_container(std::string_view opens, std::string_view expected, Body&& body);
  // An array whose elements `each()` reads one at a time.
  template <typename Each>
  ConfigStatus read_elements(std::string_view expected, Each&& each);
  // The members of an object whose opening brace has been taken.
  template <typename Each>
  ConfigStatus walk_members(Walk& walk, Each&& each);
  ConfigStatus read_record_impl(const RecordShape& shape, ConfigStatus (*call)(void*, size_t), void* fn);
  ConfigStatus read_object_form(Walk& walk, const RecordShape& shape, ConfigStatus (*call)(void*, size_t), void* fn);
  ConfigStatus read_array_form(Walk& walk, const RecordShape& shape, ConfigStatus (*call)(void*, size_t), void* fn);
  // At a value that is not what `expected` wants: reads it and builds "invalid type: <found>, expected ...".
  ConfigError invalid_type(std::string_view expected);
  // Skips whitespace to the next value: gives its first byte when it is one of `starts`, else the error for
  // the end of the text or for a value of another type.
  ConfigResult<int> value_start(std::string_view starts, std::string_view expected);
  // A string, decoded into the scratch buffer (valid until the next string is read).
  ConfigResult<std::string_view> read_quoted(std::string_view expected);
  ConfigResult<json::Number> read_integer_value(std::string_view expected);
  template <typename T>
  ConfigResult<T> read_unsigned(std::string_view expected, uint64_t max);
  ConfigStatus enter();
  void leave() { --depth_; }
  // Places an error that was raised without a position at the last consumed byte.
  ConfigError placed(ConfigError e) const;
  std::string found_number(const json::Number& n) const;
  std::string found_string(std::string_view s) const;
  std::string found_bool(bool b) const;

  json::Cursor cursor_;
  std::string scratch_;
  size_t depth_ = 0;
  int secret_depth_ = 0;
};

template <typename T>
ConfigStatus assign_to(T& field, ConfigResult<T> value) {
  if (!value) return std::unexpected(std::move(value.error()));
  field = std::move(*value);
  return {};
}

// Reads a whole document with `read` (a function taking ConfigReader& and returning ConfigResult<T>) and
// gives the record or the error text with its position.
template <typename T>
std::expected<T, std::string> read_config_document(std::string_view text, ConfigResult<T> (*read)(ConfigReader&)) {
  ConfigReader reader(text);
  auto value = read(reader);
  if (!value) return std::unexpected(value.error().text());
  if (auto end = reader.finish(); !end) return std::unexpected(end.error().text());
  return std::move(*value);
}

}  // namespace tessark
