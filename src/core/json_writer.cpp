/*
 * Turns values into compact JSON text: string escaping, number formatting and a Writer that
 * appends tokens to one growing buffer. The value methods first go through before_value, which
 * settles the comma, and then append their text; strings and keys pass through append_quoted,
 * doubles through format_double. Two flags take the place of a container stack, so nesting is not
 * checked: callers must pair begin and end calls and give a key before each object member.
 */
#include "core/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/utf8.h"

namespace tessark::json {

namespace {

// Whether any of the eight bytes at p is below 0x20, '"' or '\\'. May say yes for a plain word
// (a borrow between bytes), never no for one that needs an escape.
bool needs_escape_in(const char* p) {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  uint64_t w;
  std::memcpy(&w, p, 8);
  // Subtracting one sets the top bit of a zero byte, and ~x drops bytes that had it set already.
  // XOR with a repeated character turns matching bytes into zero, so this one test serves both the
  // quote and the backslash.
  auto has_zero = [](uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  const uint64_t control = (w - 0x20 * kOnes) & ~w & kHigh;
  return (control | has_zero(w ^ ('"' * kOnes)) | has_zero(w ^ ('\\' * kOnes))) != 0;
}

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string repaired;
  if (!utf8::is_valid(text)) {
    // `repaired` is declared outside this block because `text` views it for the rest of the
    // function.
    repaired = utf8::to_valid_lossy(text);
    text = repaired;
  }
  out.push_back('"');
  size_t run = 0;  // start of the pending run of bytes that need no escape
  for (size_t i = 0; i < text.size(); ++i) {
    // Long texts (a base64 body) are mostly plain: skip eight bytes at a time while none of them
    // is a control character, a quote or a backslash.
    while (i + 8 <= text.size() && !needs_escape_in(text.data() + i)) i += 8;
    // The skip can land exactly on the end, as with eight plain bytes, where text[i] would be out
    // of range.
    if (i >= text.size()) break;
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
  }
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
}

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_quoted(out, text);
  return out;
}

std::string format_double(double value) {
  if (!std::isfinite(value)) return "null";
  std::string out;
  // signbit also catches negative zero, which `value < 0` would miss; it is written as -0.0.
  if (std::signbit(value)) {
    out.push_back('-');
    value = -value;
  }
  if (value == 0) return out + "0.0";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  const size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos))
    if (c != '.') digits.push_back(c);
  // The exponent text carries its sign, as in +02; atoi accepts the plus, which from_chars would
  // reject.
  const int exp10 = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  const int n = static_cast<int>(digits.size());
  const int kk = exp10 + 1;  // position of the decimal point relative to the first digit
  // Whole numbers: 100 has digits 1 and kk 3, so two zeros are added to give 100.0.
  if (n <= kk && kk <= 16) {
    out += digits;
    out.append(static_cast<size_t>(kk - n), '0');
    out += ".0";
  } else if (0 < kk && kk <= 16) {
    // 123.45 has digits 12345 and kk 3, so the point goes after 123.
    out.append(digits, 0, static_cast<size_t>(kk));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(kk), std::string::npos);
  } else if (-5 < kk && kk <= 0) {
    // 0.00001 has kk -4, giving four zeros and then the 1; 5e-6 has kk -5 and falls to the
    // exponent branch.
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits, 1, std::string::npos);
    }
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
  return out;
}

// A value after a key follows the colon, so it takes no comma and uses up the key mark.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
  } else if (need_comma_) {
    out_.push_back(',');
  }
  need_comma_ = true;
}

Writer& Writer::begin_object() {
  before_value();
  out_.push_back('{');
  // Must come after before_value, which has just set the flag on behalf of the parent.
  need_comma_ = false;
  return *this;
}
Writer& Writer::end_object() {
  out_.push_back('}');
  // The closed container is itself an element of its parent, so the flag is true whatever it held,
  // empty or not.
  need_comma_ = true;
  return *this;
}
Writer& Writer::begin_array() {
  before_value();
  out_.push_back('[');
  need_comma_ = false;
  return *this;
}
Writer& Writer::end_array() {
  out_.push_back(']');
  need_comma_ = true;
  return *this;
}
Writer& Writer::key(std::string_view name) {
  if (need_comma_) out_.push_back(',');
  append_quoted(out_, name);
  out_.push_back(':');
  after_key_ = true;
  need_comma_ = true;
  return *this;
}
Writer& Writer::string(std::string_view text) {
  before_value();
  append_quoted(out_, text);
  return *this;
}
Writer& Writer::number(double value) {
  before_value();
  out_ += format_double(value);
  return *this;
}
Writer& Writer::integer(int64_t value) {
  before_value();
  // The longest 64-bit integers take 20 characters, so to_chars cannot run out of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, r.ptr);
  return *this;
}
Writer& Writer::unsigned_integer(uint64_t value) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, r.ptr);
  return *this;
}
Writer& Writer::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
  return *this;
}
Writer& Writer::null() {
  before_value();
  out_ += "null";
  return *this;
}
Writer& Writer::raw(std::string_view json) {
  before_value();
  out_ += json;
  return *this;
}

}  // namespace tessark::json
