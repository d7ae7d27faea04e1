#include "ffi/ffi_arguments.h"

#include <cstring>

#include "core/json_reader.h"
#include "core/utf8.h"

namespace tessark::ffi {

std::optional<std::string> slice_bytes(tessark_slice slice) {
  if (slice.ptr == nullptr || slice.len == 0) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(slice.ptr), slice.len);
}

std::optional<std::string> slice_text(tessark_slice slice) {
  auto bytes = slice_bytes(slice);
  if (!bytes || !utf8::is_valid(*bytes)) return std::nullopt;
  return bytes;
}

std::string c_str_or_default(tessark_slice slice, std::string_view fallback) {
  if (auto text = slice_text(slice)) return std::move(*text);
  return std::string(fallback);
}

std::optional<std::string> c_text(const char* text) {
  if (text == nullptr) return std::nullopt;
  std::string_view view(text, std::strlen(text));
  if (!utf8::is_valid(view)) return std::nullopt;
  return std::string(view);
}

namespace {

std::string refusal(std::string_view name, std::string_view why) {
  return "Invalid " + std::string(name) + " argument: " + std::string(why);
}

}  // namespace

ArgumentText read_text_argument(tessark_slice slice, std::string_view name) {
  auto bytes = slice_bytes(slice);
  if (!bytes) return std::nullopt;
  if (!utf8::is_valid(*bytes)) return std::unexpected(refusal(name, "not valid UTF-8"));
  if (bytes->find('\0') != std::string::npos) return std::unexpected(refusal(name, "contains a NUL byte"));
  return bytes;
}

ArgumentText read_c_text_argument(const char* text, std::string_view name) {
  if (text == nullptr || *text == '\0') return std::nullopt;
  std::string_view view(text, std::strlen(text));
  if (!utf8::is_valid(view)) return std::unexpected(refusal(name, "not valid UTF-8"));
  return std::string(view);
}

std::optional<std::map<std::string, std::string>> parse_json_string_map(std::string_view json) {
  json::Reader reader(json);
  auto first = reader.next();
  if (!first || first->kind != json::TokenKind::BeginObject) return std::nullopt;
  std::map<std::string, std::string> out;
  for (;;) {
    auto token = reader.next();
    if (!token) return std::nullopt;
    if (token->kind == json::TokenKind::EndObject) break;
    if (token->kind != json::TokenKind::Key) return std::nullopt;
    std::string key(token->text);
    auto value = reader.next();
    if (!value || value->kind != json::TokenKind::String) return std::nullopt;
    out.insert_or_assign(std::move(key), std::string(value->text));
  }
  auto end = reader.next();
  if (!end || end->kind != json::TokenKind::End) return std::nullopt;
  return out;
}

std::expected<std::map<std::string, std::string>, std::string> read_headers_argument(const char* headers_json) {
  auto text = read_c_text_argument(headers_json, "headers_json");
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return std::map<std::string, std::string>{};
  auto map = parse_json_string_map(**text);
  if (!map) return std::unexpected(refusal("headers_json", "not a JSON object whose values are all strings"));
  return std::move(*map);
}

}  // namespace tessark::ffi
