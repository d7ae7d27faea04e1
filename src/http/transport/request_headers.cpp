/*
 * Checks header names, values, framing and total size of a request, and keeps no state between
 * calls. The character checks answer yes or no, while framing_error and head_size_error return a
 * message, or nullopt when the request may go on. framing_error also edits the list it is given.
 */
#include "http/transport/request_headers.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace tessark {
namespace {

bool is_token_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

}  // namespace

bool is_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!is_token_char(c)) return false;
  return true;
}

// Refuses CR, LF and NUL, so a value cannot end its line and begin another header. Bytes from 0x80
// up pass, and so does an empty value.
bool is_header_value(std::string_view value) {
  for (unsigned char c : value)
    if (c != '\t' && (c < 0x20 || c == 0x7F)) return false;
  return true;
}

bool is_visible_ascii(std::string_view value) {
  auto visible = [](unsigned char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); };
  // Eight bytes at a time: a high bit of `odd` says some byte is below 0x20 or above 0x7E (a borrow
  // or carry only sets one after a byte that did); such a word, tab perhaps, is looked at byte by byte.
  constexpr uint64_t k01 = 0x0101010101010101ull, k80 = 0x8080808080808080ull;
  const char* p = value.data();
  size_t left = value.size();
  for (; left >= 8; p += 8, left -= 8) {
    uint64_t w;
    // memcpy reads the word without requiring p to be aligned.
    std::memcpy(&w, p, 8);
    // The terms flag bytes below 0x20, 0x7F, and bytes from 0x80 up, in that order. For example,
    // 0x1F - 0x20 wraps to 0xFF and 0x7F + 1 gives 0x80, both with the high bit set, while 0x7E +
    // 1 stays at 0x7F.
    const uint64_t odd = ((w - k01 * 0x20) & ~w) | (w + k01) | w;
    if ((odd & k80) && !std::all_of(p, p + 8, visible)) return false;
  }
  return std::all_of(p, p + left, visible);
}

std::optional<std::string> framing_error(std::vector<std::pair<std::string, std::string>>& headers,
                                         size_t body_size) {
  const std::string length = std::to_string(body_size);
  bool seen_length = false;
  for (auto it = headers.begin(); it != headers.end();) {
    // Names are compared exactly, so they must arrive in lower case.
    if (it->first == "transfer-encoding")
      return "Transfer-Encoding header is not allowed: the client frames the request body itself";
    if (it->first != "content-length") {
      ++it;
      continue;
    }
    std::string_view value = it->second;
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    // Compared as text, not as a number: for a 10-byte body "10" passes and "010" is refused.
    if (value != length)
      return "Content-Length header does not match the request body of " + length + " bytes";
    if (seen_length) {
      // A repeated length that agrees is dropped so that one remains; erase returns the next
      // element, which is why the loop header does not advance.
      it = headers.erase(it);
    } else {
      seen_length = true;
      ++it;
    }
  }
  return std::nullopt;
}

std::optional<std::string> head_size_error(const std::vector<std::pair<std::string, std::string>>& headers,
                                           size_t url_size) {
  constexpr size_t kMaxHead = 1000 * 1000;
  size_t size = url_size;
  for (const auto& [name, value] : headers) {
    size += name.size() + value.size() + 4;  // ": " and CR LF
    if (size > kMaxHead) return "request headers exceed the limit of 1000000 bytes";
  }
  return std::nullopt;
}

}  // namespace tessark
