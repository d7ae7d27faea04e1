/*
 * Pulls configuration values out of JSON text through a single cursor, checking types and ranges
 * and wording the errors. Scalar readers go through value_start, which skips whitespace and turns
 * a value of the wrong type into an "invalid type" error. Arrays, string maps and records go
 * through read_container, which pairs enter with leave and drives a Walk over the separators,
 * while a record reaches its fields through the function pointers of its RecordTarget. The readers
 * share the cursor, the scratch_ buffer that a decoded string may occupy until the next read, and
 * the depth_ and secret_depth_ counters. A failure travels back as std::unexpected, leaving the
 * cursor where the reading stopped.
 */
#include "core/config_reader.h"

#include <bitset>
#include <cstdio>
#include <limits>

#include "core/json_writer.h"
#include "core/utf8.h"

namespace tessark {

namespace {

// Raises an error with an empty position. It suits faults of a whole record, such as a missing
// field: read_container places them through placed() once it has tried to take the closing
// bracket.
std::unexpected<ConfigError> unplaced(std::string message) {
  return std::unexpected(ConfigError{std::move(message), {}});
}

// A string in double quotes with backslash escapes; characters that would not show (controls, separators,
// format characters) are written as \u{hex}.
std::string debug_quoted(std::string_view raw) {
  std::string out = "\"";
  // The header has no increment because decode_next takes i by reference and moves it past the
  // character it decoded.
  for (size_t i = 0; i < raw.size();) {
    const char32_t cp = utf8::decode_next(raw, i);
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default: {
        bool hidden = cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) ||
                      (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x2064) || cp == 0xFEFF;
        if (hidden) {
          // Sixteen bytes hold the longest result: three characters of prefix, eight hex digits,
          // the closing brace and the terminator make 13.
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
          out += buf;
        } else {
          utf8::append(out, cp);
        }
      }
    }
  }
  out += '"';
  return out;
}

}  // namespace

// The number's class decides which member is printed, so it must be tested before u64 or i64 is
// read. Within a SecretScope the text still tells integer from floating point but leaves the
// digits out.
std::string ConfigReader::found_number(const json::Number& n) const {
  if (n.cls == json::NumberClass::Float) {
    return secret_depth_ > 0 ? "floating point (redacted)" : "floating point `" + json::format_double(n.f64) + "`";
  }
  if (secret_depth_ > 0) return "integer (redacted)";
  return "integer `" + (n.cls == json::NumberClass::Unsigned ? std::to_string(n.u64) : std::to_string(n.i64)) + "`";
}

std::string ConfigReader::found_string(std::string_view s) const {
  return secret_depth_ > 0 ? "string (redacted)" : "string " + debug_quoted(s);
}

std::string ConfigReader::found_bool(bool b) const {
  if (secret_depth_ > 0) return "boolean (redacted)";
  return b ? "boolean `true`" : "boolean `false`";
}

// An error that already has a position keeps it. With nested records, the innermost read_container
// therefore places the error and the outer ones pass it on unchanged.
ConfigError ConfigReader::placed(ConfigError e) const {
  if (!e.positioned()) e.position = cursor_.consumed_position();
  return e;
}

// Scalars are read to their end, so a malformed one returns its own syntax error in place of the
// type error. Arrays and objects are named from their opening bracket alone, which stays unread,
// so the message shows nothing of their contents.
ConfigError ConfigReader::invalid_type(std::string_view expected) {
  std::string found;
  switch (cursor_.peek()) {
    case 'n':
    case 't':
    case 'f': {
      // The letter is kept before eat() moves on, since it selects both the rest of the literal
      // and the wording. A null is named even within a SecretScope.
      int c = cursor_.peek();
      cursor_.eat();
      auto st = cursor_.expect_ident(c == 'n' ? "ull" : c == 't' ? "rue" : "alse");
      if (!st) return st.error();
      found = c == 'n' ? "null" : found_bool(c == 't');
      break;
    }
    case '"': {
      cursor_.eat();
      auto s = cursor_.parse_string(scratch_);
      if (!s) return s.error();
      found = found_string(*s);
      break;
    }
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default: {
      int c = cursor_.peek();
      // A byte that can start no JSON value, such as a stray comma, is a syntax error here and not
      // a type mismatch.
      if (c != '-' && (c < '0' || c > '9')) return cursor_.peek_error("expected value");
      auto n = cursor_.parse_number();
      if (!n) return n.error();
      found = found_number(*n);
    }
  }
  return cursor_.consumed_error("invalid type: " + found + ", expected " + std::string(expected));
}

// The accepted byte is returned but not consumed, so the caller must eat it or hand it to
// parse_number. The end of the text is tested first because a negative result must not be
// converted to a character and searched for.
ConfigResult<int> ConfigReader::value_start(std::string_view starts, std::string_view expected) {
  int p = cursor_.skip_whitespace();
  if (p < 0) return std::unexpected(cursor_.peek_error("EOF while parsing a value"));
  if (starts.find(static_cast<char>(p)) == std::string_view::npos) return std::unexpected(invalid_type(expected));
  return p;
}

// The returned view may point into scratch_, so a caller that keeps the text has to copy it before
// reading on, as read_string does.
ConfigResult<std::string_view> ConfigReader::read_quoted(std::string_view expected) {
  if (auto p = value_start("\"", expected); !p) return std::unexpected(std::move(p.error()));
  cursor_.eat();
  return cursor_.parse_string(scratch_);
}

ConfigStatus ConfigReader::enter() {
  // The test comes before the increment, so depth_ stays below kNestingLimit and a refused level
  // needs no leave(). Callers enter before eating the bracket, so the error is raised with the
  // cursor still on it.
  if (depth_ + 1 >= json::kNestingLimit) return std::unexpected(cursor_.peek_error("recursion limit exceeded"));
  ++depth_;
  return {};
}

// Anything that does not start with n, the end of the text included, gives false and is left for
// the next reader. Once an n is seen the literal must be complete: "nul" is an error, not false.
ConfigResult<bool> ConfigReader::read_null() {
  if (cursor_.skip_whitespace() != 'n') return false;
  cursor_.eat();
  if (auto st = cursor_.expect_ident("ull"); !st) return std::unexpected(std::move(st.error()));
  return true;
}

ConfigResult<bool> ConfigReader::read_bool() {
  auto p = value_start("tf", "a boolean");
  if (!p) return std::unexpected(std::move(p.error()));
  cursor_.eat();
  if (auto st = cursor_.expect_ident(*p == 't' ? "rue" : "alse"); !st) return std::unexpected(std::move(st.error()));
  return *p == 't';
}

// Despite the name, fractions get through too: only the first byte is checked here, and each
// caller decides which number classes it takes.
ConfigResult<json::Number> ConfigReader::read_integer_value(std::string_view expected) {
  if (auto p = value_start("-0123456789", expected); !p) return std::unexpected(std::move(p.error()));
  return cursor_.parse_number();
}

template <typename T>
ConfigResult<T> ConfigReader::read_unsigned(std::string_view expected, uint64_t max) {
  auto n = read_integer_value(expected);
  if (!n) return std::unexpected(std::move(n.error()));
  switch (n->cls) {
    case json::NumberClass::Unsigned:
      // A number above max falls through to the range error. For a u8, 255 is returned, while 300
      // gives "invalid value: integer `300`, expected u8". A number of class Signed is refused
      // whatever its value, and a Float is reported as a wrong type instead.
      if (n->u64 <= max) return static_cast<T>(n->u64);
      [[fallthrough]];
    case json::NumberClass::Signed:
      return std::unexpected(
          cursor_.consumed_error("invalid value: " + found_number(*n) + ", expected " + std::string(expected)));
    case json::NumberClass::Float: break;
  }
  return std::unexpected(
      cursor_.consumed_error("invalid type: " + found_number(*n) + ", expected " + std::string(expected)));
}

ConfigResult<uint32_t> ConfigReader::read_u32() {
  return read_unsigned<uint32_t>("u32", std::numeric_limits<uint32_t>::max());
}
ConfigResult<uint64_t> ConfigReader::read_u64() {
  return read_unsigned<uint64_t>("u64", std::numeric_limits<uint64_t>::max());
}
ConfigResult<size_t> ConfigReader::read_usize() {
  return read_unsigned<size_t>("usize", std::numeric_limits<size_t>::max());
}

ConfigResult<double> ConfigReader::read_f64() {
  auto n = read_integer_value("f64");
  if (!n) return std::unexpected(std::move(n.error()));
  // The class is not looked at, so 12 is accepted as well as 12.5.
  return n->f64;
}

ConfigResult<std::string> ConfigReader::read_string() {
  auto s = read_quoted("a string");
  if (!s) return std::unexpected(std::move(s.error()));
  return std::string(*s);
}

// The separators inside an array or an object whose opening bracket has been taken.
class ConfigReader::Walk {
 public:
  Walk(json::Cursor& c, int open) : c_(c), close_(open == '{' ? '}' : ']') {}

  // Steps over the comma to the next element; false at the closing bracket, which is left for end().
  ConfigResult<bool> next() {
    int p = c_.skip_whitespace();
    // The closing bracket is tested before first_, so an empty container ends at once. As the
    // bracket is not consumed, calling next() again keeps giving false, which read_array_form
    // relies on for the fields left over.
    if (p == close_) return false;
    if (p == ',' && !first_) {
      c_.eat();
      p = c_.skip_whitespace();
    } else if (p < 0) {
      return std::unexpected(c_.peek_error(eof_inside()));
    } else if (!first_) {
      return std::unexpected(c_.peek_error(close_ == '}' ? "expected `,` or `}`" : "expected `,` or `]`"));
    }
    first_ = false;
    // Reached with a closing bracket only after a comma was taken, as in [1,]. A comma before the
    // first element, as in [,1], is not caught here: next() gives true and the element's reader
    // rejects the comma.
    if (p == close_) return std::unexpected(c_.peek_error("trailing comma"));
    if (p < 0) return std::unexpected(c_.peek_error("EOF while parsing a value"));
    return true;
  }

  // Takes the closing bracket, or gives the error for what stands there instead.
  ConfigStatus end() {
    int p = c_.skip_whitespace();
    if (p == close_) {
      c_.eat();
      return {};
    }
    // A comma can still stand here when the body stopped early, for example when an array holds
    // more elements than the record has fields. What follows the comma chooses between the two
    // messages.
    if (p == ',') {
      c_.eat();
      p = c_.skip_whitespace();
      return std::unexpected(c_.peek_error(p == close_ ? "trailing comma" : "trailing characters"));
    }
    if (p < 0) return std::unexpected(c_.peek_error(eof_inside()));
    return std::unexpected(c_.peek_error("trailing characters"));
  }

  bool is_object() const { return close_ == '}'; }

  // After an object's key.
  ConfigStatus colon() {
    // Kept apart from next() so that the member callback can act between key and colon;
    // read_object_form rejects a repeated key at that point.
    int p = c_.skip_whitespace();
    if (p == ':') {
      c_.eat();
      return {};
    }
    if (p < 0) return std::unexpected(c_.peek_error("EOF while parsing an object"));
    return std::unexpected(c_.peek_error("expected `:`"));
  }

 private:
  const char* eof_inside() const { return close_ == '}' ? "EOF while parsing an object" : "EOF while parsing a list"; }

  // The reader's own cursor, not a copy: whatever the value readers consume between two calls of
  // next() is already behind this walk.
  json::Cursor& c_;
  int close_;
  bool first_ = true;
};

template <typename Body>
ConfigStatus ConfigReader::read_container(std::string_view opens, std::string_view expected, Body&& body) {
  auto open = value_start(opens, expected);
  if (!open) return std::unexpected(std::move(open.error()));
  if (auto st = enter(); !st) return st;
  cursor_.eat();
  Walk walk(cursor_, *open);
  ConfigStatus st = body(walk);
  // The closing bracket is looked for even after a failure: errors about the value as a whole are
  // reported where that leaves the reader.
  ConfigStatus end = walk.end();
  // Runs on success and on failure alike, so depth_ returns to its value before enter(). The
  // body's error then takes precedence over one from end().
  leave();
  if (!st) return std::unexpected(placed(std::move(st.error())));
  return end;
}

template <typename Each>
ConfigStatus ConfigReader::read_elements(std::string_view expected, Each&& each) {
  return read_container("[", expected, [&](Walk& walk) -> ConfigStatus {
    for (;;) {
      auto more = walk.next();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) return {};
      if (auto st = each(); !st) return st;
    }
  });
}

// `each(key)` is called at each member's key; it takes the colon (walk.colon()) and the value.
template <typename Each>
ConfigStatus ConfigReader::walk_members(Walk& walk, Each&& each) {
  std::string key_scratch;  // keys stay valid while values are read into scratch_
  for (;;) {
    auto more = walk.next();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return {};
    // next() has only dealt with separators, so the byte it stopped at may begin anything; a key
    // such as 1 is refused here.
    if (cursor_.peek() != '"') return std::unexpected(cursor_.peek_error("key must be a string"));
    cursor_.eat();
    auto key = cursor_.parse_string(key_scratch);
    if (!key) return std::unexpected(std::move(key.error()));
    if (auto st = each(*key); !st) return st;
  }
}

ConfigResult<std::vector<std::string>> ConfigReader::read_string_list() {
  std::vector<std::string> out;
  // The new element exists before its value is stored. If the read fails, the whole list is
  // dropped, so the blank element never reaches the caller.
  auto st = read_elements("a sequence", [&] { return assign_to(out.emplace_back(), read_string()); });
  if (!st) return std::unexpected(std::move(st.error()));
  return out;
}

ConfigResult<std::vector<uint8_t>> ConfigReader::read_bytes() {
  std::vector<uint8_t> out;
  auto st = read_elements("a sequence",
                          [&] { return assign_to(out.emplace_back(), read_unsigned<uint8_t>("u8", 255)); });
  if (!st) return std::unexpected(std::move(st.error()));
  return out;
}

ConfigResult<std::map<std::string, std::string>> ConfigReader::read_string_map() {
  std::map<std::string, std::string> out;
  auto st = read_container("{", "a map", [&](Walk& walk) {
    return walk_members(walk, [&](std::string_view key) -> ConfigStatus {
      if (auto st = walk.colon(); !st) return st;
      auto value = read_string();
      if (!value) return std::unexpected(std::move(value.error()));
      // Unlike a record field, a key given twice is no error here: the later value replaces the
      // earlier one. The key is copied because its view does not outlive the next key.
      out.insert_or_assign(std::string(key), std::move(*value));
      return {};
    });
  });
  if (!st) return std::unexpected(std::move(st.error()));
  return out;
}

// Returns the position of the name in variants, which read_enum casts straight to the enumeration,
// so the names must stand in declaration order. Names are compared exactly, case included.
ConfigResult<size_t> ConfigReader::read_variant_index(std::span<const std::string_view> variants) {
  auto lookup = [&](std::string_view name) -> ConfigResult<size_t> {
    for (size_t i = 0; i < variants.size(); ++i) {
      if (variants[i] == name) return i;
    }
    std::string list;
    if (variants.size() == 1) {
      list = "`" + std::string(variants[0]) + "`";
    } else if (variants.size() == 2) {
      list = "`" + std::string(variants[0]) + "` or `" + std::string(variants[1]) + "`";
    } else {
      list = "one of ";
      for (size_t i = 0; i < variants.size(); ++i) {
        if (i) list += ", ";
        list += '`';
        list += variants[i];
        list += '`';
      }
    }
    return std::unexpected(
        cursor_.consumed_error("unknown variant `" + std::string(name) + "`, expected " + list));
  };

  // Two forms are accepted, "Name" and {"Name": null}. Other types get a plain "expected value"
  // here, not the "invalid type" text of value_start.
  int p = cursor_.skip_whitespace();
  if (p == '"') {
    auto s = read_quoted("a string");
    if (!s) return std::unexpected(std::move(s.error()));
    return lookup(*s);
  }
  if (p < 0) return std::unexpected(cursor_.peek_error("EOF while parsing a value"));
  if (p != '{') return std::unexpected(cursor_.peek_error("expected value"));

  if (auto st = enter(); !st) return std::unexpected(std::move(st.error()));
  cursor_.eat();
  auto inner = [&]() -> ConfigResult<size_t> {
    auto s = read_quoted("variant identifier");
    if (!s) return std::unexpected(std::move(s.error()));
    auto index = lookup(*s);
    if (!index) return index;
    int q = cursor_.skip_whitespace();
    if (q < 0) return std::unexpected(cursor_.peek_error("EOF while parsing an object"));
    if (q != ':') return std::unexpected(cursor_.peek_error("expected `:`"));
    cursor_.eat();
    if (auto unit = value_start("n", "unit"); !unit) return std::unexpected(std::move(unit.error()));
    cursor_.eat();
    if (auto st = cursor_.expect_ident("ull"); !st) return std::unexpected(std::move(st.error()));
    return index;
  };
  // The lambda gathers the early returns so that leave() follows every outcome. After a failure
  // the closing brace is not looked for, which differs from read_container.
  auto index = inner();
  leave();
  if (!index) return index;
  // Anything but the closing brace is reported at the byte before it.
  int q = cursor_.skip_whitespace();
  if (q == '}') {
    cursor_.eat();
    return index;
  }
  if (q < 0) return std::unexpected(cursor_.consumed_error("EOF while parsing an object"));
  return std::unexpected(cursor_.consumed_error("expected value"));
}

ConfigStatus ConfigReader::read_record_impl(const RecordTarget& target) {
  // Opened before the container is read, so it also covers a value that is no record at all: a
  // string in place of a secret record is reported as "string (redacted)".
  SecretScope secret(*this, target.secret);
  return read_container("{[", "struct " + std::string(target.name), [&](Walk& walk) {
    return walk.is_object() ? read_object_form(walk, target) : read_array_form(walk, target);
  });
}

ConfigStatus ConfigReader::read_field(const RecordTarget& target, size_t i) {
  // The scopes add up: a secret field inside a secret record raises the count to two, and leaving
  // the field brings it back to one, so the rest of the record stays redacted.
  SecretScope secret(*this, target.key(target.fields, i).secret);
  return target.read(*this, target.fields, i, target.record);
}

ConfigStatus ConfigReader::read_object_form(Walk& walk, const RecordTarget& target) {
  // One bit per field; the consteval constructor of RecordSpec refuses descriptions with more than
  // kMaxRecordFields fields, so field indexes fit.
  std::bitset<kMaxRecordFields> seen;
  auto st = walk_members(walk, [&](std::string_view key) -> ConfigStatus {
    // field_count serves as the mark for an unknown key. Name and alias lead to the same index, so
    // giving a field once under each counts as a duplicate.
    size_t index = target.field_count;
    for (size_t i = 0; i < target.field_count; ++i) {
      const FieldKey& f = target.key(target.fields, i);
      if (key == f.name || (!f.alias.empty() && key == f.alias)) {
        index = i;
        break;
      }
    }
    // The bound is tested first because the unknown mark may equal the size of the bitset. Unknown
    // keys are not recorded, so they may repeat.
    if (index < target.field_count && seen[index]) {
      // Reported at the repeated key, or at the whitespace after it; never inside what follows.
      cursor_.skip_whitespace();
      return std::unexpected(
          cursor_.consumed_error("duplicate field `" + std::string(target.key(target.fields, index).name) + "`"));
    }
    if (auto st = walk.colon(); !st) return st;
    if (index == target.field_count) return cursor_.skip_value();
    seen[index] = true;
    return read_field(target, index);
  });
  if (!st) return st;
  // Runs only after all members were read, so a bad value is reported ahead of a missing field. Of
  // several missing fields, the first in declaration order is named.
  for (size_t i = 0; i < target.field_count; ++i) {
    const FieldKey& f = target.key(target.fields, i);
    if (!seen[i] && f.presence == FieldPresence::Required) {
      return unplaced("missing field `" + std::string(f.name) + "`");
    }
  }
  return {};
}

ConfigStatus ConfigReader::read_array_form(Walk& walk, const RecordTarget& target) {
  for (size_t i = 0; i < target.field_count; ++i) {
    auto more = walk.next();
    if (!more) return std::unexpected(std::move(more.error()));
    if (*more) {
      if (auto st = read_field(target, i); !st) return st;
      continue;
    }
    // With three fields and two elements, the walk ends at i = 2. A Defaulted third field keeps
    // its default; an Optional or Required one gives "invalid length 2" with "3 elements". Surplus
    // elements are left for Walk::end() to refuse.
    if (target.key(target.fields, i).presence != FieldPresence::Defaulted) {
      return unplaced("invalid length " + std::to_string(i) + ", expected struct " + std::string(target.name) +
                      " with " + std::to_string(target.field_count) + " elements");
    }
  }
  return {};
}

ConfigStatus ConfigReader::finish() {
  // A result of zero or more means another byte follows the value, so a second value after the
  // first is refused.
  if (cursor_.skip_whitespace() >= 0) return std::unexpected(cursor_.peek_error("trailing characters"));
  return {};
}

}  // namespace tessark
