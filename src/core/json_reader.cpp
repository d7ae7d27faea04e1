#include "core/json_reader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/utf8.h"

namespace tessark::json {

namespace {

bool is_digit(int c) { return c >= '0' && c <= '9'; }

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether a number that from_chars could not represent is too large (true) or too small (false).
// Only the magnitude matters: it is called at the far ends of the double range.
bool overflows(std::string_view raw) {
  size_t i = 0;
  if (i < raw.size() && raw[i] == '-') ++i;
  int64_t magnitude = 0;  // decimal exponent of the first significant digit, roughly
  size_t int_start = i;
  while (i < raw.size() && is_digit(raw[i])) ++i;
  bool int_nonzero = !(i - int_start == 1 && raw[int_start] == '0');
  if (int_nonzero) magnitude = static_cast<int64_t>(i - int_start);
  if (i < raw.size() && raw[i] == '.') {
    ++i;
    size_t zeros = 0;
    bool found = int_nonzero;
    while (i < raw.size() && is_digit(raw[i])) {
      if (!found) {
        if (raw[i] == '0') ++zeros;
        else found = true;
      }
      ++i;
    }
    if (!int_nonzero) magnitude = -static_cast<int64_t>(zeros);
  }
  if (i < raw.size() && (raw[i] == 'e' || raw[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < raw.size() && (raw[i] == '+' || raw[i] == '-')) neg = raw[i++] == '-';
    int64_t e = 0;
    while (i < raw.size() && is_digit(raw[i])) {
      e = std::min<int64_t>(e * 10 + (raw[i] - '0'), int64_t{1} << 40);
      ++i;
    }
    magnitude += neg ? -e : e;
  }
  return magnitude > 0;
}

}  // namespace

std::string Error::text() const {
  return message + " at line " + std::to_string(position.line) + " column " + std::to_string(position.column);
}

int Cursor::skip_whitespace() {
  while (index_ < text_.size()) {
    char c = text_[index_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    ++index_;
  }
  return peek();
}

Position Cursor::position_of_offset(size_t offset) const {
  offset = std::min(offset, text_.size());
  std::string_view before = text_.substr(0, offset);
  size_t last_newline = before.rfind('\n');
  size_t line_start = last_newline == std::string_view::npos ? 0 : last_newline + 1;
  size_t lines = static_cast<size_t>(std::count(before.begin(), before.begin() + line_start, '\n'));
  return Position{lines + 1, offset - line_start};
}

Position Cursor::peek_position() const { return position_of_offset(std::min(text_.size(), index_ + 1)); }

Position Cursor::consumed_position() const { return position_of_offset(index_); }

Status Cursor::expect_ident(std::string_view rest) {
  for (char expected : rest) {
    if (at_end()) return std::unexpected(consumed_error("EOF while parsing a value"));
    char next = text_[index_++];
    if (next != expected) return std::unexpected(consumed_error("expected ident"));
  }
  return {};
}

Expected<uint16_t> Cursor::hex_escape() {
  if (text_.size() - index_ < 4) {
    index_ = text_.size();
    return std::unexpected(consumed_error("EOF while parsing a string"));
  }
  uint16_t n = 0;
  for (int i = 0; i < 4; ++i) {
    int v = hex_value(static_cast<unsigned char>(text_[index_++]));
    if (v < 0) return std::unexpected(consumed_error("invalid escape"));
    n = static_cast<uint16_t>((n << 4) | v);
  }
  return n;
}

Status Cursor::parse_escape(std::string& scratch) {
  if (at_end()) return std::unexpected(consumed_error("EOF while parsing a string"));
  char c = text_[index_++];
  switch (c) {
    case '"': scratch += '"'; return {};
    case '\\': scratch += '\\'; return {};
    case '/': scratch += '/'; return {};
    case 'b': scratch += '\b'; return {};
    case 'f': scratch += '\f'; return {};
    case 'n': scratch += '\n'; return {};
    case 'r': scratch += '\r'; return {};
    case 't': scratch += '\t'; return {};
    case 'u': break;
    default: return std::unexpected(consumed_error("invalid escape"));
  }
  auto n = hex_escape();
  if (!n) return std::unexpected(std::move(n.error()));
  if (*n >= 0xDC00 && *n <= 0xDFFF) return std::unexpected(consumed_error("lone leading surrogate in hex escape"));
  if (*n < 0xD800 || *n > 0xDBFF) {
    utf8::append(scratch, *n);
    return {};
  }
  for (char expected : {'\\', 'u'}) {
    if (at_end()) return std::unexpected(consumed_error("EOF while parsing a string"));
    if (text_[index_++] != expected) return std::unexpected(consumed_error("unexpected end of hex escape"));
  }
  auto low = hex_escape();
  if (!low) return std::unexpected(std::move(low.error()));
  if (*low < 0xDC00 || *low > 0xDFFF) return std::unexpected(consumed_error("lone leading surrogate in hex escape"));
  utf8::append(scratch,
               ((static_cast<uint32_t>(*n) - 0xD800) << 10 | (static_cast<uint32_t>(*low) - 0xDC00)) + 0x10000);
  return {};
}

Expected<std::string_view> Cursor::parse_string(std::string& scratch) {
  scratch.clear();
  bool copied = false;
  size_t start = index_;
  for (;;) {
    while (index_ < text_.size()) {
      unsigned char c = static_cast<unsigned char>(text_[index_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++index_;
    }
    if (at_end()) return std::unexpected(consumed_error("EOF while parsing a string"));
    char c = text_[index_];
    if (c == '"') {
      std::string_view result;
      if (copied) {
        scratch.append(text_.substr(start, index_ - start));
        result = scratch;
      } else {
        result = text_.substr(start, index_ - start);
      }
      ++index_;
      return result;
    }
    if (c == '\\') {
      scratch.append(text_.substr(start, index_ - start));
      copied = true;
      ++index_;
      if (auto e = parse_escape(scratch); !e) return std::unexpected(std::move(e.error()));
      start = index_;
      continue;
    }
    ++index_;
    return std::unexpected(consumed_error("control character (\\u0000-\\u001F) found while parsing a string"));
  }
}

Status Cursor::skip_string() {
  for (;;) {
    while (index_ < text_.size()) {
      unsigned char c = static_cast<unsigned char>(text_[index_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++index_;
    }
    if (at_end()) return std::unexpected(consumed_error("EOF while parsing a string"));
    char c = text_[index_++];
    if (c == '"') return {};
    if (c != '\\') {
      return std::unexpected(consumed_error("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    if (at_end()) return std::unexpected(consumed_error("EOF while parsing a string"));
    char e = text_[index_++];
    if (e == 'u') {
      if (auto h = hex_escape(); !h) return std::unexpected(std::move(h.error()));
    } else if (!std::strchr("\"\\/bfnrt", e) || e == '\0') {
      return std::unexpected(consumed_error("invalid escape"));
    }
  }
}

Expected<Number> Cursor::parse_number() {
  const size_t start = index_;
  bool negative = false;
  if (peek() == '-') {
    negative = true;
    eat();
  }
  if (at_end()) return std::unexpected(consumed_error("EOF while parsing a value"));
  const int first = static_cast<unsigned char>(text_[index_++]);
  uint64_t significand = 0;
  bool wide = false;  // more digits than u64 holds
  bool zero_significand = true;
  if (first == '0') {
    if (is_digit(peek())) return std::unexpected(peek_error("invalid number"));
  } else if (first >= '1' && first <= '9') {
    significand = static_cast<uint64_t>(first - '0');
    zero_significand = false;
    while (is_digit(peek())) {
      uint64_t digit = static_cast<uint64_t>(peek() - '0');
      if (!wide && significand > (std::numeric_limits<uint64_t>::max() - digit) / 10) wide = true;
      if (!wide) significand = significand * 10 + digit;
      eat();
    }
  } else {
    return std::unexpected(consumed_error("invalid number"));
  }
  bool integer = true;
  if (peek() == '.') {
    integer = false;
    eat();
    size_t digits = 0;
    while (is_digit(peek())) {
      if (peek() != '0') zero_significand = false;
      eat();
      ++digits;
    }
    if (digits == 0) {
      return std::unexpected(peek_error(at_end() ? "EOF while parsing a value" : "invalid number"));
    }
  }
  bool zero_by_exponent = false;
  if (peek() == 'e' || peek() == 'E') {
    integer = false;
    eat();
    bool positive_exp = true;
    if (peek() == '+' || peek() == '-') {
      positive_exp = peek() == '+';
      eat();
    }
    if (at_end()) return std::unexpected(consumed_error("EOF while parsing a value"));
    int c = static_cast<unsigned char>(text_[index_++]);
    if (!is_digit(c)) return std::unexpected(consumed_error("invalid number"));
    int64_t exp = c - '0';
    while (is_digit(peek())) {
      exp = exp * 10 + (peek() - '0');
      eat();
      if (exp > std::numeric_limits<int32_t>::max()) {
        if (!zero_significand && positive_exp) return std::unexpected(consumed_error("number out of range"));
        while (is_digit(peek())) eat();
        zero_by_exponent = true;
        break;
      }
    }
  }

  Number n;
  n.raw = text_.substr(start, index_ - start);
  n.is_integer = integer;
  if (integer && !wide) {
    if (!negative) {
      n.cls = NumberClass::Unsigned;
      n.u64 = significand;
      n.i64 = significand <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? static_cast<int64_t>(significand) : 0;
      n.f64 = static_cast<double>(significand);
      return n;
    }
    if (significand != 0 && significand <= (uint64_t{1} << 63)) {
      n.cls = NumberClass::Signed;
      n.i64 = significand == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min()
                                                 : -static_cast<int64_t>(significand);
      n.f64 = static_cast<double>(n.i64);
      return n;
    }
  }
  n.cls = NumberClass::Float;
  if (zero_by_exponent) {
    n.f64 = negative ? -0.0 : 0.0;
    return n;
  }
  double value = 0.0;
  auto [ptr, ec] = std::from_chars(n.raw.data(), n.raw.data() + n.raw.size(), value);
  if (ec == std::errc::result_out_of_range || std::isinf(value)) {
    if (overflows(n.raw)) return std::unexpected(consumed_error("number out of range"));
    value = negative ? -0.0 : 0.0;
  } else if (ec != std::errc() || ptr != n.raw.data() + n.raw.size()) {
    return std::unexpected(consumed_error("invalid number"));
  }
  n.f64 = value;
  return n;
}

// Skipped numbers are checked for syntax only; their value is never needed.
Status Cursor::skip_number() {
  if (peek() == '-') eat();
  int c = at_end() ? 0 : static_cast<unsigned char>(text_[index_++]);
  if (c == '0') {
    if (is_digit(peek())) return std::unexpected(peek_error("invalid number"));
  } else if (c >= '1' && c <= '9') {
    while (is_digit(peek())) eat();
  } else {
    return std::unexpected(consumed_error("invalid number"));
  }
  if (peek() == '.') {
    eat();
    if (!is_digit(peek())) return std::unexpected(peek_error("invalid number"));
    while (is_digit(peek())) eat();
  }
  if (peek() == 'e' || peek() == 'E') {
    eat();
    if (peek() == '+' || peek() == '-') eat();
    int d = at_end() ? 0 : static_cast<unsigned char>(text_[index_++]);
    if (!is_digit(d)) return std::unexpected(consumed_error("invalid number"));
    while (is_digit(peek())) eat();
  }
  return {};
}

Status Cursor::skip_value() {
  stack_.clear();
  for (;;) {
    int p = skip_whitespace();
    if (p < 0) return std::unexpected(peek_error("EOF while parsing a value"));
    bool opened = false;
    Status st;
    switch (p) {
      case 'n': eat(); st = expect_ident("ull"); break;
      case 't': eat(); st = expect_ident("rue"); break;
      case 'f': eat(); st = expect_ident("alse"); break;
      case '"': eat(); st = skip_string(); break;
      case '[':
      case '{': eat(); opened = true; break;
      default:
        if (p == '-' || is_digit(p)) {
          st = skip_number();
          break;
        }
        return std::unexpected(peek_error("expected value"));
    }
    if (!st) return st;

    uint8_t frame;
    bool accept_comma;
    if (opened) {
      frame = static_cast<uint8_t>(p);
      accept_comma = false;
    } else {
      if (stack_.empty()) return {};
      frame = stack_.back();
      stack_.pop_back();
      accept_comma = true;
    }
    // Close every container that ends here; stop at the start of the next value.
    for (;;) {
      int q = skip_whitespace();
      if (q == ',' && accept_comma) {
        eat();
        break;
      }
      if ((q == ']' && frame == '[') || (q == '}' && frame == '{')) {
        eat();
        if (stack_.empty()) return {};
        frame = stack_.back();
        stack_.pop_back();
        accept_comma = true;
        continue;
      }
      if (q < 0) {
        return std::unexpected(peek_error(frame == '[' ? "EOF while parsing a list" : "EOF while parsing an object"));
      }
      if (accept_comma) {
        return std::unexpected(peek_error(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`"));
      }
      break;
    }
    if (frame == '{') {
      int q = skip_whitespace();
      if (q < 0) return std::unexpected(peek_error("EOF while parsing an object"));
      if (q != '"') return std::unexpected(peek_error("key must be a string"));
      eat();
      if (auto s = skip_string(); !s) return s;
      q = skip_whitespace();
      if (q < 0) return std::unexpected(peek_error("EOF while parsing an object"));
      if (q != ':') return std::unexpected(peek_error("expected `:`"));
      eat();
    }
    stack_.push_back(frame);
  }
}

Expected<Token> Reader::fail(Error e) {
  error_ = e;
  return std::unexpected(std::move(e));
}

Expected<int> Reader::before_value() {
  if (stack_.empty()) {
    if (done_) return std::unexpected(cursor_.peek_error("trailing characters"));
    int p = cursor_.skip_whitespace();
    if (p < 0) return std::unexpected(cursor_.peek_error("EOF while parsing a value"));
    return p;
  }
  if (stack_.back() == '{') {
    if (!after_key_) return std::unexpected(cursor_.peek_error("key must be a string"));
    int p = cursor_.skip_whitespace();
    if (p < 0) return std::unexpected(cursor_.peek_error("EOF while parsing an object"));
    if (p != ':') return std::unexpected(cursor_.peek_error("expected `:`"));
    cursor_.eat();
    after_key_ = false;
    p = cursor_.skip_whitespace();
    if (p < 0) return std::unexpected(cursor_.peek_error("EOF while parsing a value"));
    return p;
  }
  int p = cursor_.skip_whitespace();
  if (!first_in_container_) {
    if (p == ',') {
      cursor_.eat();
      p = cursor_.skip_whitespace();
      if (p == ']') return std::unexpected(cursor_.peek_error("trailing comma"));
    } else if (p < 0) {
      return std::unexpected(cursor_.peek_error("EOF while parsing a list"));
    } else {
      return std::unexpected(cursor_.peek_error("expected `,` or `]`"));
    }
  } else if (p < 0) {
    return std::unexpected(cursor_.peek_error("EOF while parsing a list"));
  }
  if (p < 0) return std::unexpected(cursor_.peek_error("EOF while parsing a value"));
  first_in_container_ = false;
  return p;
}

Expected<Token> Reader::read_value(int first) {
  Token t;
  switch (first) {
    case '{':
    case '[':
      if (stack_.size() + 1 >= kNestingLimit) return fail(cursor_.peek_error("recursion limit exceeded"));
      cursor_.eat();
      stack_.push_back(static_cast<uint8_t>(first));
      first_in_container_ = true;
      t.kind = first == '{' ? TokenKind::BeginObject : TokenKind::BeginArray;
      return t;
    case '"': {
      cursor_.eat();
      auto s = cursor_.parse_string(scratch_);
      if (!s) return fail(std::move(s.error()));
      t.kind = TokenKind::String;
      t.text = *s;
      break;
    }
    case 't':
    case 'f':
    case 'n': {
      cursor_.eat();
      auto st = cursor_.expect_ident(first == 't' ? "rue" : first == 'f' ? "alse" : "ull");
      if (!st) return fail(std::move(st.error()));
      t.kind = first == 't' ? TokenKind::True : first == 'f' ? TokenKind::False : TokenKind::Null;
      break;
    }
    default: {
      if (first != '-' && (first < '0' || first > '9')) return fail(cursor_.peek_error("expected value"));
      auto n = cursor_.parse_number();
      if (!n) return fail(std::move(n.error()));
      t.kind = TokenKind::Number;
      t.number = *n;
      break;
    }
  }
  if (stack_.empty()) done_ = true;
  return t;
}

Expected<Token> Reader::next() {
  if (error_) return std::unexpected(*error_);
  if (stack_.empty() && done_) {
    if (cursor_.skip_whitespace() >= 0) return fail(cursor_.peek_error("trailing characters"));
    return Token{};
  }
  if (stack_.empty()) {
    auto p = before_value();
    if (!p) return fail(std::move(p.error()));
    return read_value(*p);
  }
  Token t;
  if (stack_.back() == '[') {
    int p = cursor_.skip_whitespace();
    if (p == ']') {
      cursor_.eat();
      stack_.pop_back();
      first_in_container_ = false;
      if (stack_.empty()) done_ = true;
      t.kind = TokenKind::EndArray;
      return t;
    }
    auto v = before_value();
    if (!v) return fail(std::move(v.error()));
    return read_value(*v);
  }
  if (after_key_) {
    auto v = before_value();
    if (!v) return fail(std::move(v.error()));
    return read_value(*v);
  }
  int p = cursor_.skip_whitespace();
  if (p == '}') {
    cursor_.eat();
    stack_.pop_back();
    first_in_container_ = false;
    if (stack_.empty()) done_ = true;
    t.kind = TokenKind::EndObject;
    return t;
  }
  if (!first_in_container_) {
    if (p == ',') {
      cursor_.eat();
      p = cursor_.skip_whitespace();
    } else if (p < 0) {
      return fail(cursor_.peek_error("EOF while parsing an object"));
    } else {
      return fail(cursor_.peek_error("expected `,` or `}`"));
    }
  } else if (p < 0) {
    return fail(cursor_.peek_error("EOF while parsing an object"));
  }
  first_in_container_ = false;
  if (p == '"') {
    cursor_.eat();
    auto s = cursor_.parse_string(scratch_);
    if (!s) return fail(std::move(s.error()));
    after_key_ = true;
    t.kind = TokenKind::Key;
    t.text = *s;
    return t;
  }
  if (p == '}') return fail(cursor_.peek_error("trailing comma"));
  if (p < 0) return fail(cursor_.peek_error("EOF while parsing a value"));
  return fail(cursor_.peek_error("key must be a string"));
}

Status Reader::skip_value() {
  if (error_) return std::unexpected(*error_);
  size_t base = stack_.size();
  auto t = next();
  if (!t) return std::unexpected(std::move(t.error()));
  if (t->kind == TokenKind::Key || t->kind == TokenKind::EndObject || t->kind == TokenKind::EndArray ||
      t->kind == TokenKind::End) {
    return std::unexpected(Error{"skip_value called where no value is due", position()});
  }
  while (stack_.size() > base) {
    auto u = next();
    if (!u) return std::unexpected(std::move(u.error()));
  }
  return {};
}

}  // namespace tessark::json
