#pragma once

// The one set of rules by which every configuration record is read from JSON text: the object form (keys and
// camelCase aliases, unknown keys skipped, a field named twice is an error), the array form (field values in
// declaration order), the field kinds with their range checks, optional values, enumerations, and the error
// texts with their positions. Each record reader (PoolConfig::from_json and the others) hands it the record's
// one description: a RecordSpec whose fields, made by `field`, give name, alias, reader and secrecy.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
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

class ConfigReader;

// What the record walker needs to know of a field, whatever the record.
struct FieldKey {
  std::string_view name;   // snake_case; the name errors use
  std::string_view alias;  // camelCase, or empty
  FieldPresence presence;
  bool secret;  // errors inside its value show only the kind of what they found
};

// One field of `Record`: its key, and how its value is read into the record. Made by `field` below.
template <typename Record>
struct Field : FieldKey {
  ConfigStatus (*read)(ConfigReader&, Record&);
};

inline constexpr size_t kMaxRecordFields = 64;

// A record's one description: its fields in declaration order (the array form's order).
template <typename Record>
struct RecordSpec {
  consteval RecordSpec(std::string_view name, std::span<const Field<Record>> fields, bool secret = false)
      : name(name), fields(fields), secret(secret) {
    if (fields.size() > kMaxRecordFields) throw "a record has at most kMaxRecordFields fields";
  }

  std::string_view name;  // "PoolConfig": errors say "struct PoolConfig"
  std::span<const Field<Record>> fields;
  bool secret;  // as FieldKey::secret, for every value inside the record and the record itself
};

// The JSON values of an enumeration in declaration order: specialised beside each enumeration that a record
// reads, as `static constexpr std::string_view names[]`.
template <typename E>
struct EnumNames;

template <typename E>
std::string_view enum_name(E value) {
  return EnumNames<E>::names[static_cast<size_t>(value)];
}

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
  // A variant name (string or {"Name": null}) of an enumeration with EnumNames.
  template <typename E>
  ConfigResult<E> read_enum() {
    auto index = read_variant_index(EnumNames<E>::names);
    if (!index) return std::unexpected(std::move(index.error()));
    return static_cast<E>(*index);
  }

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

  // The kind reader of a field type: records by their own from_json, enumerations by their EnumNames,
  // std::optional by null or the kind inside. size_t is uint64_t here: a usize field names its reader.
  template <typename T>
  ConfigResult<T> read_value();

  // Reads a record in either form; fields not given keep their defaults.
  template <typename Record>
  ConfigResult<Record> read_record(const RecordSpec<Record>& spec) {
    using Fields = const Field<Record>*;
    Record record;
    const RecordTarget target{
        spec.name, spec.fields.size(), spec.secret, spec.fields.data(), &record,
        [](const void* fields, size_t i) -> const FieldKey& { return static_cast<Fields>(fields)[i]; },
        [](ConfigReader& r, const void* fields, size_t i, void* record) {
          return static_cast<Fields>(fields)[i].read(r, *static_cast<Record*>(record));
        }};
    if (auto st = read_record_impl(target); !st) return std::unexpected(std::move(st.error()));
    return record;
  }

  // After the top-level value: only whitespace may remain.
  ConfigStatus finish();

  json::Cursor& cursor() { return cursor_; }

 private:
  class Walk;
  // A record being read, seen through its description.
  struct RecordTarget {
    std::string_view name;
    size_t field_count;
    bool secret;
    const void* fields;
    void* record;
    const FieldKey& (*key)(const void* fields, size_t i);
    ConfigStatus (*read)(ConfigReader& r, const void* fields, size_t i, void* record);
  };
  // While one is alive, error texts name the kind of an offending value but not the value itself.
  class SecretScope {
   public:
    SecretScope(ConfigReader& r, bool secret) : r_(r), secret_(secret) { r_.secret_depth_ += secret_; }
    SecretScope(const SecretScope&) = delete;
    SecretScope& operator=(const SecretScope&) = delete;
    ~SecretScope() { r_.secret_depth_ -= secret_; }

   private:
    ConfigReader& r_;
    int secret_;
  };

  ConfigResult<size_t> read_variant_index(std::span<const std::string_view> variants);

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
  ConfigStatus read_record_impl(const RecordTarget& target);
  ConfigStatus read_object_form(Walk& walk, const RecordTarget& target);
  ConfigStatus read_array_form(Walk& walk, const RecordTarget& target);
  ConfigStatus read_field(const RecordTarget& target, size_t i);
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

namespace config_detail {

template <typename T>
inline constexpr bool kIsOptional = false;
template <typename T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

template <typename R, typename T>
R record_of(T R::*);
template <typename R, typename T>
T type_of(T R::*);

template <auto Member>
using MemberRecord = decltype(record_of(Member));
template <auto Member>
using MemberType = decltype(type_of(Member));

template <auto Member, auto Read>
ConfigStatus read_member(ConfigReader& r, MemberRecord<Member>& record) {
  using T = MemberType<Member>;
  auto& field = record.*Member;
  if constexpr (std::is_null_pointer_v<decltype(Read)>) {
    return assign_to(field, r.read_value<T>());
  } else if constexpr (kIsOptional<T>) {
    return assign_to(field, r.read_optional([&] { return std::invoke(Read, r); }));
  } else {
    return assign_to(field, std::invoke(Read, r));
  }
}

}  // namespace config_detail

enum FieldFlag : unsigned {
  kRequired = 1,  // no default: must be given in both forms
  kSecret = 2,    // see FieldKey::secret
};

// The description of the field `Member`, read by the kind reader of its type (or by `Read`, a member of
// ConfigReader or a function of it, for the type inside any std::optional). A std::optional member is an
// optional field; any other is defaulted unless flagged kRequired.
template <auto Member, auto Read = nullptr>
constexpr Field<config_detail::MemberRecord<Member>> field(std::string_view name, std::string_view alias = {},
                                                           unsigned flags = 0) {
  FieldPresence presence = FieldPresence::Defaulted;
  if (config_detail::kIsOptional<config_detail::MemberType<Member>>) presence = FieldPresence::Optional;
  if (flags & kRequired) presence = FieldPresence::Required;
  return {{name, alias, presence, (flags & kSecret) != 0}, &config_detail::read_member<Member, Read>};
}

template <typename T>
ConfigResult<T> ConfigReader::read_value() {
  if constexpr (std::is_same_v<T, bool>) {
    return read_bool();
  } else if constexpr (std::is_same_v<T, uint32_t>) {
    return read_u32();
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    return read_u64();
  } else if constexpr (std::is_same_v<T, double>) {
    return read_f64();
  } else if constexpr (std::is_same_v<T, std::string>) {
    return read_string();
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    return read_string_list();
  } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
    return read_bytes();
  } else if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) {
    return read_string_map();
  } else if constexpr (config_detail::kIsOptional<T>) {
    return read_optional([&] { return read_value<typename T::value_type>(); });
  } else if constexpr (std::is_enum_v<T>) {
    return read_enum<T>();
  } else {
    return T::from_json(*this);
  }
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
