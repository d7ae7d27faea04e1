/*
 * Performs one HTTP request with libcurl on the calling thread and returns when it finishes or
 * times out. The options become handle settings, append() collects headers and body, and status
 * and protocol version are read after the transfer. A failure is reported as text in `error`,
 * beside whatever arrived before it.
 */
#include "support/blocking_get.h"

#include <curl/curl.h>

#include "support/certs.h"

namespace tessark::testing {
namespace {

// libcurl hands over size * count bytes without a terminator and aborts the transfer if a
// different count is returned.
size_t append(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

}  // namespace

GetResult blocking_get(const std::string& url, const GetOptions& options) {
  GetResult result;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    result.error = "curl_easy_init failed";
    return result;
  }
  std::string ca = options.ca_file;
  if (ca.empty() && url.starts_with("https:")) ca = Certs::get().ca_cert().string();
  curl_slist* headers = nullptr;
  for (const auto& h : options.headers) headers = curl_slist_append(headers, h.c_str());
  char error[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, options.timeout_ms);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, append);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &result.headers);
  // CURLOPT_CUSTOMREQUEST changes only the method word, so a HEAD sent that way would wait for a
  // body that never comes.
  if (options.method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  else curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, options.method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(curl, CURLOPT_PROXY, options.proxy.c_str());
  if (!options.proxy_credentials.empty()) {
    curl_easy_setopt(curl, CURLOPT_PROXYUSERPWD, options.proxy_credentials.c_str());
  }
  if (!options.body.empty()) {
    // libcurl does not copy the body, so options.body must live until the transfer ends.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, options.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(options.body.size()));
  }
  if (!ca.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
  if (!options.client_cert.empty()) curl_easy_setopt(curl, CURLOPT_SSLCERT, options.client_cert.c_str());
  if (!options.client_key.empty()) curl_easy_setopt(curl, CURLOPT_SSLKEY, options.client_key.c_str());
  long version = CURL_HTTP_VERSION_1_1;
  // Over TLS, HTTP/2 is negotiated and may fall back to 1.1; plain text starts with HTTP/2 at
  // once, so the server must speak it.
  if (options.http2) version = url.starts_with("https:") ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE;
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, version);

  CURLcode rc = curl_easy_perform(curl);
  if (rc != CURLE_OK) result.error = error[0] ? error : curl_easy_strerror(rc);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
  long v = 0;
  curl_easy_getinfo(curl, CURLINFO_HTTP_VERSION, &v);
  // The libcurl constants are not version numbers: HTTP/1.1 is 2 and HTTP/2 is 3, so 3 becomes 2,
  // 0 (unknown) stays 0 and the rest become 1.
  result.http_version = v == CURL_HTTP_VERSION_2_0 ? 2 : v == 0 ? 0 : 1;
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return result;
}

}  // namespace tessark::testing
