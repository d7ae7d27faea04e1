#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessark {

enum class HttpVersion : uint8_t { Unknown, Http10, Http11, Http2, Http3 };

struct ResponseHead {
  uint16_t status = 0;
  HttpVersion version = HttpVersion::Unknown;
  // Every header in arrival order: lower-case name, value without surrounding blanks.
  std::vector<std::pair<std::string, std::string>> headers;
};

// The lines of a response head, one at a time, as curl's header callback hands them over. Interim
// answers (1xx but 101) are dropped and the next head starts afresh; a folded line continues the
// header before it; a Content-Length that is not one number, or two that differ, make the head
// invalid (curl would skip a length it cannot read and take the body up to the close as
// complete). Once complete or invalid, later lines (trailers) change nothing.
class ResponseHeadParser {
 public:
  enum class Step : uint8_t { More, Complete, Invalid };

  // `line` with or without its line end.
  Step feed(std::string_view line);
  Step step() const { return step_; }
  // The head as far as it has come; taken once complete.
  ResponseHead& head() { return head_; }
  std::optional<uint64_t> content_length() const { return content_length_; }
  // Why the head is invalid.
  const std::string& invalid_reason() const { return invalid_; }

 private:
  ResponseHead head_;
  std::optional<uint64_t> content_length_;
  std::string invalid_;
  Step step_ = Step::More;
};

HttpVersion parse_http_version(std::string_view text);
// A Content-Length value: one number, or a list that repeats one number; nullopt otherwise.
std::optional<uint64_t> parse_content_length(std::string_view value);

}  // namespace tessark
