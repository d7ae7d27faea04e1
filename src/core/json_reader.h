#pragma once

// Single-pass JSON reading over a string_view, with the error texts and positions that are part of the
// configuration interface. Two layers:
//   json::Cursor  - the byte-level scanner (whitespace, literals, strings, numbers, skipping a whole value).
//                   The configuration reader drives it directly because the exact position of every error
//                   depends on how far it has consumed.
//   json::Reader  - a pull tokenizer over the cursor for callers that just want tokens (JSON to MessagePack,
//                   header maps): begin/end object, begin/end array, key, string, number, literals, end.
// Neither builds a tree, recursion is never used for nesting, and nothing is allocated in proportion to a
// number inside the document. Bytes that are not UTF-8 are passed through inside strings; callers that need
// valid UTF-8 check the text first.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessark::json {

// Lines count from 1; a line ends with a line feed. Columns count bytes from the start of the line, the
// first byte being column 1; 0 means "before the first byte of the line".
struct Position {
  size_t line = 0;  // 0: not yet positioned (see Error)
  size_t column = 0;
  bool operator==(const Position&) const = default;
};

struct Error {
  std::string message;
  Position position;  // line 0 while a record reader has still to place the error
  bool positioned() const { return position.line != 0; }
  // message + " at line L column C"
  std::string text() const;
};

template <typename T>
using Expected = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline constexpr size_t kNestingLimit = 128;

// How a number reads as a value: an integer that fits u64 (non-negative) or i64 (negative), otherwise a
// double. "-0", anything with a fraction or exponent, and integers beyond 64 bits are Float.
enum class NumberClass : uint8_t { Unsigned, Signed, Float };

struct Number {
  std::string_view raw;     // the text as written, into the document
  bool is_integer = false;  // written without fraction or exponent
  NumberClass cls = NumberClass::Float;
  uint64_t u64 = 0;   // valid when cls == Unsigned
  int64_t i64 = 0;    // valid when cls == Signed (and, for Unsigned values up to INT64_MAX, equal to u64)
  double f64 = 0.0;   // always set: the nearest double (integers converted)
};

// The byte-level scanner. Every operation reports errors with the position rules of the configuration
// reader: "at the offending byte" (peek_error) or "at the last consumed byte" (consumed_error).
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  std::string_view text() const { return text_; }
  size_t offset() const { return index_; }
  bool at_end() const { return index_ >= text_.size(); }

  // Skips space, tab, line feed and carriage return; returns the next byte or -1 at the end.
  int skip_whitespace();
  int peek() const { return at_end() ? -1 : static_cast<unsigned char>(text_[index_]); }
  void eat() { ++index_; }

  // Position of the byte after the last consumed one (or of the last byte at the end of the text).
  Position peek_position() const;
  // Position of the last consumed byte.
  Position consumed_position() const;
  Position position_of_offset(size_t offset) const;
  Error peek_error(std::string message) const { return Error{std::move(message), peek_position()}; }
  Error consumed_error(std::string message) const { return Error{std::move(message), consumed_position()}; }

  // Expects the rest of a literal after its first byte was eaten ("rue", "alse", "ull").
  Status expect_ident(std::string_view rest);

  // The opening quote has been eaten. Decodes into `scratch` when escapes make that necessary; the result
  // views either the document or `scratch` and is valid until either changes.
  Expected<std::string_view> parse_string(std::string& scratch);
  // The opening quote has been eaten. Checks the string without decoding it (surrogates are not checked).
  Status skip_string();

  // At a '-' or a digit (not eaten). Reads and evaluates the number; a value beyond the double range fails
  // with "number out of range".
  Expected<Number> parse_number();

  // Skips one complete value of any depth, checking its syntax. Nesting is tracked on an explicit stack
  // (no recursion) and has no limit: skipped values do not count towards it.
  Status skip_value();

 private:
  Status skip_number();
  Expected<uint16_t> hex_escape();
  Status parse_escape(std::string& scratch);

  std::string_view text_;
  size_t index_ = 0;
  std::vector<uint8_t> stack_;
};

enum class TokenKind : uint8_t {
  BeginObject,
  EndObject,
  BeginArray,
  EndArray,
  Key,     // an object key; `text` holds it decoded
  String,  // `text` holds it decoded
  Number,  // `number`
  True,
  False,
  Null,
  End,  // the document is complete (only whitespace followed its one value)
};

struct Token {
  TokenKind kind = TokenKind::End;
  std::string_view text;  // Key and String; valid until the next call to Reader::next
  Number number;          // Number
};

// Pull tokenizer for one JSON document. Call next() until it yields End or an error; after an error the
// reader stays failed and returns the same error again.
//   json::Reader r(text);
//   for (auto t = r.next(); t && t->kind != json::TokenKind::End; t = r.next()) { ...t->kind, t->text... }
// Key/String text and Number::raw view the document or the reader's buffer; copy what must outlive next(). Entering a 128th level of nesting fails with
// "recursion limit exceeded". The error texts are those of the configuration reader ("trailing comma",
// "expected `,` or `]`", "EOF while parsing an object", ...).
class Reader {
 public:
  explicit Reader(std::string_view text) : cursor_(text) {}

  Expected<Token> next();
  // Skips the value that would be returned by the next call (a whole object or array included), with the
  // same checks and nesting limit as reading it. Only valid where a value is due: at the start, after a Key,
  // or inside an array.
  Status skip_value();

  size_t depth() const { return stack_.size(); }
  // Position of the last consumed byte.
  Position position() const { return cursor_.consumed_position(); }
  size_t offset() const { return cursor_.offset(); }

 private:
  // Returns the first byte of the next value, having handled the separator before it, or an error.
  Expected<int> before_value();
  Expected<Token> read_value(int first);
  Expected<Token> fail(Error e);

  Cursor cursor_;
  std::string scratch_;
  std::vector<uint8_t> stack_;  // '[' or '{'
  bool first_in_container_ = true;
  bool after_key_ = false;
  bool done_ = false;
  std::optional<Error> error_;
};

}  // namespace tessark::json
