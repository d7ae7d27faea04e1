#include "http/transport/response_head.h"

#include "core/text.h"

namespace tessark {
namespace {

// Room for the usual head at once, rather than growing (and moving every header) four times.
constexpr size_t kHeadersReserved = 16;

}  // namespace

HttpVersion parse_http_version(std::string_view v) {
  if (v == "HTTP/1.1") return HttpVersion::Http11;
  if (v == "HTTP/2" || v == "HTTP/2.0") return HttpVersion::Http2;
  if (v == "HTTP/1.0") return HttpVersion::Http10;
  if (v == "HTTP/3" || v == "HTTP/3.0") return HttpVersion::Http3;
  return HttpVersion::Unknown;
}

std::optional<uint64_t> parse_content_length(std::string_view value) {
  std::optional<uint64_t> out;
  for (;;) {
    const size_t comma = value.find(',');
    const std::string_view item = text::trim(value.substr(0, comma), text::kBlanks);
    if (item.empty()) return std::nullopt;
    uint64_t n = 0;
    for (char c : item) {
      if (c < '0' || c > '9') return std::nullopt;
      const auto digit = static_cast<uint64_t>(c - '0');
      if (n > (static_cast<uint64_t>(INT64_MAX) - digit) / 10) return std::nullopt;  // beyond curl_off_t
      n = n * 10 + digit;
    }
    if (out && *out != n) return std::nullopt;
    out = n;
    if (comma == std::string_view::npos) return out;
    value.remove_prefix(comma + 1);
  }
}

ResponseHeadParser::Step ResponseHeadParser::feed(std::string_view line) {
  if (step_ != Step::More) return step_;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  ResponseHead& b = head_;
  if (line.starts_with("HTTP/")) {
    b = ResponseHead{};
    b.headers.reserve(kHeadersReserved);
    content_length_.reset();
    auto sp = line.find(' ');
    b.version = parse_http_version(line.substr(0, sp));
    if (sp != std::string_view::npos) {
      unsigned status = 0;
      for (size_t i = sp + 1; i < line.size() && i < sp + 4 && line[i] >= '0' && line[i] <= '9'; ++i)
        status = status * 10 + static_cast<unsigned>(line[i] - '0');
      b.status = static_cast<uint16_t>(status);
    }
  } else if (line.empty()) {
    if (b.status >= 100 && b.status < 200 && b.status != 101) {
      b = ResponseHead{};  // an interim answer; the real head follows
      content_length_.reset();
    } else if (b.status != 0) {
      step_ = Step::Complete;
    }
  } else if (line.front() == ' ' || line.front() == '\t') {
    if (!b.headers.empty()) {
      auto& v = b.headers.back().second;
      v.push_back(' ');
      v.append(text::trim(line, text::kBlanks));
    }
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string name = text::ascii_lower(line.substr(0, colon));
    std::string_view value = text::trim(line.substr(colon + 1), text::kBlanks);
    if (name == "content-length") {
      auto length = parse_content_length(value);
      if (!length || (content_length_ && *content_length_ != *length)) {
        invalid_ = length ? "conflicting Content-Length values" : "invalid Content-Length";
        step_ = Step::Invalid;
        return step_;
      }
      content_length_ = length;
    }
    b.headers.emplace_back(std::move(name), std::string(value));
  }
  return step_;
}

}  // namespace tessark
