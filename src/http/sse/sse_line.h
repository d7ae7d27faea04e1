#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessark {

// What one line of an event stream means to its reader.
struct SseLine {
  enum class Kind : uint8_t {
    Line,     // forwarded: `text` is the whole line
    Comment,  // empty or ":"-prefixed: dropped
    Id,       // `text` is the id value
    Retry,    // `retry_ms` is the reconnection time
  };

  Kind kind = Kind::Comment;
  std::string text;
  uint64_t retry_ms = 0;

  static SseLine line(std::string_view text) { return {Kind::Line, std::string(text), 0}; }
  static SseLine comment() { return {}; }
  static SseLine id(std::string_view value) { return {Kind::Id, std::string(value), 0}; }
  static SseLine retry(uint64_t ms) { return {Kind::Retry, {}, ms}; }

  bool operator==(const SseLine&) const = default;
};

// Stateless; `line` has no line terminator.
SseLine scan_sse_line(std::string_view line);

// The longest line an event-stream reader holds, in bytes of decoded text: a longer one ends the
// response with a read error rather than growing without end.
inline constexpr size_t kMaxSseLineBytes = 1024 * 1024;
// `prefix` followed by "line longer than 1048576 bytes".
std::string sse_line_too_long(std::string_view prefix);

// Cuts an event-stream body, fed chunk by chunk, into lines. Only a line feed ends a line; the
// carriage returns before it are dropped, one elsewhere stays in the text. A UTF-8 character split
// across chunks is decoded whole; every other invalid sequence becomes U+FFFD. Work is linear in
// the body length.
class SseLineDecoder {
 public:
  void feed(std::string_view chunk);

  // The next complete line, without its terminator; after finish() also the final unterminated
  // text, once. The view is valid until the next call of a non-const member. Nothing once a line
  // longer than kMaxSseLineBytes has been met (see overlong()).
  std::optional<std::string_view> next_line();

  // A line longer than kMaxSseLineBytes was met, complete or not; everything held was let go and
  // the decoder takes nothing more.
  bool overlong() const { return overlong_; }

  // A read failed: bytes held back for a split character are written out as U+FFFD.
  void flush_split_character();

  // The body ended: held bytes become U+FFFD and the text after the last line end becomes a line.
  void finish();

  bool finished() const { return finished_; }

 private:
  void append_text(std::string_view text);

  std::string buffer_;
  size_t offset_ = 0;    // start of the text not yet handed out
  size_t scanned_ = 0;   // no line end in [offset_, scanned_)
  std::string carry_;    // at most 3 bytes of a character that may continue in the next chunk
  bool finished_ = false;
  bool overlong_ = false;
};

}  // namespace tessark
