#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/client/multipart.h"
#include "http/transport/response_head.h"

namespace tessark {

// The code values are part of the interface: the bindings pass them as numbers.
enum class HttpMethod : uint8_t {
  Get = 0,
  Post = 1,
  Put = 2,
  Delete = 3,
  Patch = 4,
};

// The method sent on the wire; a code outside the enumeration is sent as PATCH.
inline std::string_view http_method_name(HttpMethod method) {
  switch (method) {
    case HttpMethod::Get: return "GET";
    case HttpMethod::Post: return "POST";
    case HttpMethod::Put: return "PUT";
    case HttpMethod::Delete: return "DELETE";
    default: return "PATCH";
  }
}

// Exact, case-sensitive match of the five names. Callers upper-case first.
inline std::optional<HttpMethod> http_method_from_name(std::string_view name) {
  if (name == "GET") return HttpMethod::Get;
  if (name == "POST") return HttpMethod::Post;
  if (name == "PUT") return HttpMethod::Put;
  if (name == "DELETE") return HttpMethod::Delete;
  if (name == "PATCH") return HttpMethod::Patch;
  return std::nullopt;
}

// One request, moved into the engine. Bodies are bytes held in std::string.
struct HttpRequest {
  std::optional<uint64_t> timeout_ms;  // absent: the client's response_timeout_ms
  std::string url;                     // absolute, or a path appended to base_url
  std::optional<std::string> body;     // present-and-empty differs from absent
  std::optional<std::string> content_type;
  std::optional<std::vector<MultipartPart>> multipart;  // when present, body and content_type are ignored
  std::map<std::string, std::string> headers;
  HttpMethod method = HttpMethod::Get;
  uint8_t priority = 5;  // below 3: the admission queue's high channel
};

struct HttpResponse {
  uint16_t status = 0;
  HeaderMap headers;  // lower-case names, last value wins
  std::string body;   // bytes, or the JSON text of a MessagePack body
  uint64_t elapsed_ms = 0;
};

}  // namespace tessark
