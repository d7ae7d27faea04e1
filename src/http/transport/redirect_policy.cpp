/*
 * Parses request URLs with curl's URL parser, resolves Location values, and decides which method
 * and body the next hop gets. Both parse and resolve_location end in read_parts, so a redirect
 * target passes the same scheme and host checks as a first URL. url_host works on plain text
 * instead and needs no successful parse.
 */
#include "http/transport/redirect_policy.h"

#include <memory>

#include <curl/curl.h>

#include "core/text.h"
#include "http/transport/request_headers.h"

namespace tessark {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// curl allocates the string it returns, so it is copied and released with curl_free here; on
// failure there is nothing to free and curl's message becomes the error.
std::expected<std::string, std::string> part(CURLU* u, CURLUPart which, unsigned flags = 0) {
  char* value = nullptr;
  CURLUcode rc = curl_url_get(u, which, &value, flags);
  if (rc != CURLUE_OK) return std::unexpected(std::string(curl_url_strerror(rc)));
  std::string out(value);
  curl_free(value);
  return out;
}

std::expected<RequestUrl, std::string> read_parts(CURLU* u) {
  auto scheme = part(u, CURLUPART_SCHEME);
  if (!scheme) return std::unexpected(scheme.error());
  *scheme = text::ascii_lower(*scheme);
  // The callers let curl accept schemes it does not support, so this test is what refuses
  // everything but http and https.
  if (*scheme != "http" && *scheme != "https") return std::unexpected("URL scheme is not http or https");
  auto host = part(u, CURLUPART_HOST);
  if (!host || host->empty()) return std::unexpected("URL has no host");
  // With this flag an https URL without a port yields 443 rather than an error, so same_origin
  // treats an explicit 443 and a missing port alike.
  auto port = part(u, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!port) return std::unexpected(port.error());
  auto url = part(u, CURLUPART_URL);
  if (!url) return std::unexpected(url.error());
  RequestUrl out;
  out.url = std::move(*url);
  out.scheme = std::move(*scheme);
  out.host = std::move(*host);
  // The parser has already checked that the port is a number in range, so the conversion needs no
  // error handling.
  out.port = std::strtol(port->c_str(), nullptr, 10);
  return out;
}

}  // namespace

std::expected<RequestUrl, std::string> RequestUrl::parse(std::string_view text) {
  UrlHandle u(curl_url());
  if (!u) return std::unexpected("out of memory");
  // curl needs a terminated string, which a string_view does not promise.
  std::string owned(text);
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK)
    return std::unexpected("invalid URL: " + std::string(curl_url_strerror(rc)));
  return read_parts(u.get());
}

bool RequestUrl::same_origin(const RequestUrl& other) const {
  return scheme == other.scheme && port == other.port && text::ascii_iequals(host, other.host);
}

std::expected<RequestUrl, std::string> resolve_location(const RequestUrl& base, std::string_view location) {
  UrlHandle u(curl_url());
  if (!u) return std::unexpected("out of memory");
  if (curl_url_set(u.get(), CURLUPART_URL, base.url.c_str(), 0) != CURLUE_OK)
    return std::unexpected("the current URL cannot be parsed");
  // A relative reference is resolved against the URL already held; spaces are encoded as browsers do.
  std::string owned(location);
  // Setting a URL on a handle that already holds one resolves it: with base path /a/b, the
  // reference "c" gives /a/c, and an absolute URL replaces the base.
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE);
      rc != CURLUE_OK)
    return std::unexpected("invalid Location: " + std::string(curl_url_strerror(rc)));
  return read_parts(u.get());
}

RedirectPolicy RedirectPolicy::from_config(const std::optional<RedirectConfig>& config) {
  if (!config) return RedirectPolicy{};
  return RedirectPolicy{config->follow, config->max_redirects};
}

bool is_followed_redirect(uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

RedirectMethod redirect_method(uint16_t status, std::string_view method) {
  // HEAD on a 303 falls through to the last line and stays HEAD. The comparison is case-sensitive.
  if (status == 303 && method != "HEAD") return {"GET", false};
  // Only POST changes here: a PUT answered with 301 is sent again as PUT with its body.
  if ((status == 301 || status == 302) && method == "POST") return {"GET", false};
  return {std::string(method), true};
}

std::string_view url_host(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {};
  auto authority = url.substr(scheme_end + 3);
  // Cut at the path, query or fragment first, so that an '@' or ':' further on is not taken for
  // part of the authority.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  // A bracketed IPv6 address contains colons itself, so it must be handled before the search for
  // the port's colon. Without a closing bracket the rest is returned whole.
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    return close == std::string_view::npos ? authority : authority.substr(0, close + 1);
  }
  return authority.substr(0, authority.find(':'));
}

}  // namespace tessark
