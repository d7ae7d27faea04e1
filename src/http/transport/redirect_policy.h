#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/redirect_config.h"

namespace tessark {

// The parts of a request URL the transport needs, as curl's URL parser reads it.
struct RequestUrl {
  std::string url;     // normalised by the parser
  std::string scheme;  // "http" or "https"
  std::string host;    // as written; an IPv6 address keeps its brackets
  long port = 0;       // the scheme's default when the URL names none

  // Only absolute http and https URLs; the error text never repeats the URL.
  static std::expected<RequestUrl, std::string> parse(std::string_view text);
  // Same scheme, host (letter case ignored) and port.
  bool same_origin(const RequestUrl& other) const;
};

// The host of a URL exactly as written (IPv6 with its brackets); empty when there is none. Reads
// any text, parsed or not, so an error can name the host it was about.
std::string_view url_host(std::string_view url);

// A Location value resolved against the URL that answered with it.
std::expected<RequestUrl, std::string> resolve_location(const RequestUrl& base, std::string_view location);

// Which redirects the transport follows.
struct RedirectPolicy {
  bool follow = true;
  uint32_t max_redirects = 10;  // followed; one more is an error

  // No section: follow up to 10.
  static RedirectPolicy from_config(const std::optional<RedirectConfig>& config);
};

// 301, 302, 303, 307 and 308; other 3xx answers are final.
bool is_followed_redirect(uint16_t status);

// The method of the next hop and whether the body goes with it, as browsers do: 301 and 302 turn
// POST into GET, 303 turns everything but HEAD into GET, 307 and 308 keep both.
struct RedirectMethod {
  std::string method;
  bool keep_body = true;
};
RedirectMethod redirect_method(uint16_t status, std::string_view method);

}  // namespace tessark
