/*
 * Turns the bytes of an event-stream body into text lines and works out what each line means.
 * SseLineDecoder rejoins split UTF-8 characters, repairs invalid bytes and collects the text in
 * one buffer; next_line() hands out views into it, so a view must be used before the next feed.
 * Between calls offset_ <= scanned_ <= buffer_.size() holds. scan_sse_line() keeps no state and
 * sorts one such line into comment, id, retry or plain line.
 */
#include "http/sse/sse_line.h"

#include "core/utf8.h"

namespace tessark {

namespace {

uint8_t byte_at(std::string_view s, size_t i) { return static_cast<uint8_t>(s[i]); }

bool ascii_white_space(uint8_t c) { return (c >= 0x09 && c <= 0x0D) || c == 0x20; }

// The non-ASCII White_Space characters have 2-byte (U+0085, U+00A0) or 3-byte encodings.
bool white_space_2(uint8_t a, uint8_t b) { return a == 0xC2 && (b == 0x85 || b == 0xA0); }

bool white_space_3(uint8_t a, uint8_t b, uint8_t c) {
  if (a == 0xE1) return b == 0x9A && c == 0x80;  // U+1680
  // The bare upper bound counts on valid UTF-8, where a third byte is never below 0x80.
  if (a == 0xE2 && b == 0x80) return c <= 0x8A || c == 0xA8 || c == 0xA9 || c == 0xAF;  // U+2000..200A, 2028, 2029, 202F
  if (a == 0xE2 && b == 0x81) return c == 0x9F;  // U+205F
  if (a == 0xE3) return b == 0x80 && c == 0x80;  // U+3000
  return false;
}

// Byte length of the white-space character starting at `i`, or 0.
size_t white_space_at(std::string_view s, size_t i) {
  const size_t left = s.size() - i;
  if (ascii_white_space(byte_at(s, i))) return 1;
  if (left >= 2 && white_space_2(byte_at(s, i), byte_at(s, i + 1))) return 2;
  if (left >= 3 && white_space_3(byte_at(s, i), byte_at(s, i + 1), byte_at(s, i + 2))) return 3;
  return 0;
}

// Byte length of the white-space character ending at `end`, or 0. Lead bytes are never
// continuation bytes, so a match cannot be the tail of a longer character.
size_t white_space_before(std::string_view s, size_t end) {
  if (end >= 1 && ascii_white_space(byte_at(s, end - 1))) return 1;
  if (end >= 2 && white_space_2(byte_at(s, end - 2), byte_at(s, end - 1))) return 2;
  if (end >= 3 && white_space_3(byte_at(s, end - 3), byte_at(s, end - 2), byte_at(s, end - 1))) return 3;
  return 0;
}

std::string_view trim_start(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const size_t n = white_space_at(s, i);
    if (n == 0) break;
    i += n;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  size_t end = s.size();
  while (end > 0) {
    const size_t n = white_space_before(s, end);
    if (n == 0) break;
    end -= n;
  }
  return s.substr(0, end);
}

// Takes decimal digits after one optional '+'; an empty string, a lone "+" or a stray character
// gives nullopt.
std::optional<uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests for overflow before multiplying. At value 1844674407370955161 the digit 5 still fits
    // and gives UINT64_MAX; for 6 the bound falls to 1844674407370955160 and the number is
    // refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

std::string sse_line_too_long(std::string_view prefix) {
  return std::string(prefix) + "line longer than " + std::to_string(kMaxSseLineBytes) + " bytes";
}

SseLine scan_sse_line(std::string_view line) {
  if (line.empty() || line.front() == ':') return SseLine::comment();
  if (line.size() < 3) return SseLine::line(line);
  // Only the start is trimmed, so trailing white space stays in the id; "id:" alone gives an empty
  // id.
  if (line.starts_with("id:")) return SseLine::id(trim_start(line.substr(3)));
  if (line.starts_with("retry:")) {
    const std::string_view rest = trim_end(trim_start(line.substr(6)));
    // A value that is empty or no number in range is not an error: "retry: 5s" is forwarded whole
    // as a plain line.
    if (!rest.empty()) {
      if (auto ms = parse_u64(rest)) return SseLine::retry(*ms);
    }
  }
  return SseLine::line(line);
}

void SseLineDecoder::append_text(std::string_view text) {
  if (text.empty()) return;
  // Dropping the handed-out prefix only once it is at least half the buffer keeps the total
  // copying linear.
  if (offset_ == buffer_.size()) {
    buffer_.clear();
    offset_ = scanned_ = 0;
  } else if (offset_ > 0 && offset_ >= buffer_.size() / 2) {
    // Say "data: a\r\nda" was fed and next_line() called until it ran dry: offset_ is 9, scanned_
    // 11. Erasing 9 bytes leaves "da" and scanned_ becomes 2, so those bytes are not searched
    // again.
    buffer_.erase(0, offset_);
    scanned_ -= offset_;
    offset_ = 0;
  }
  buffer_.append(text);
}

void SseLineDecoder::feed(std::string_view chunk) {
  if (finished_ || overlong_ || chunk.empty()) return;
  std::string joined;
  std::string_view data = chunk;
  if (!carry_.empty()) {
    joined.reserve(carry_.size() + chunk.size());
    joined.append(carry_).append(chunk);
    carry_.clear();
    data = joined;
  }
  const size_t tail = utf8::incomplete_tail(data);
  const std::string_view whole = data.substr(0, data.size() - tail);
  if (utf8::is_valid(whole)) {
    append_text(whole);
  } else {
    append_text(utf8::to_valid_lossy(whole));
  }
  carry_.assign(data.substr(data.size() - tail));
}

void SseLineDecoder::flush_split_character() {
  if (carry_.empty()) return;
  carry_.clear();
  append_text("\xEF\xBF\xBD");
}

void SseLineDecoder::finish() {
  if (finished_) return;
  flush_split_character();
  finished_ = true;
}

std::optional<std::string_view> SseLineDecoder::next_line() {
  const auto strip_cr = [](std::string_view line) {
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  };
  const auto too_long = [this] {
    overlong_ = true;
    // clear() could keep the capacity; swapping with an empty string gives the memory back.
    std::string().swap(buffer_);
    carry_.clear();
    offset_ = scanned_ = 0;
    return std::nullopt;
  };
  if (overlong_) return std::nullopt;
  const std::string_view text = buffer_;
  const size_t end = text.find('\n', scanned_);
  if (end == std::string_view::npos) {
    // Remembers how far the search got, so a line arriving in many small chunks is not searched
    // from its start each time.
    scanned_ = text.size();
    if (text.size() - offset_ > kMaxSseLineBytes) return too_long();
    if (!finished_ || offset_ == text.size()) return std::nullopt;
    const std::string_view last = strip_cr(text.substr(offset_));
    offset_ = scanned_ = text.size();
    // Text of nothing but carriage returns gives no final line, whereas an empty line ended by a
    // line feed is returned as an empty view.
    if (last.empty()) return std::nullopt;
    return last;
  }
  const std::string_view line = strip_cr(text.substr(offset_, end - offset_));
  if (line.size() > kMaxSseLineBytes) return too_long();
  offset_ = scanned_ = end + 1;
  return line;
}

}  // namespace tessark
