#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tessark::json {

// Compact JSON text, written token by token. Callers that write maps give keys in ascending byte order.
class Writer {
 public:
  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view name);
  Writer& string(std::string_view text);  // escaped; invalid UTF-8 is written as U+FFFD
  Writer& number(double value);           // format_double
  Writer& integer(int64_t value);
  Writer& unsigned_integer(uint64_t value);
  Writer& boolean(bool value);
  Writer& null();
  Writer& raw(std::string_view json);     // an already-written JSON value

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  std::string out_;
  // true when the next value (or key) in the current container needs a comma first
  bool need_comma_ = false;
  bool after_key_ = false;
};

// A JSON string literal with quotes.
std::string quote(std::string_view text);
void append_quoted(std::string& out, std::string_view text);

// Shortest round-trip decimal with at least one digit after the point (0.0, 1.0, 0.00001),
// exponent form below 0.00001 (5e-6) and at or above 1e16 (1e16), "null" when not finite.
std::string format_double(double value);

}  // namespace tessark::json
