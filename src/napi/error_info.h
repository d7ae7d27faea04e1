#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_writer.h"
#include "core/tessark_error.h"
#include "napi/js_error.h"

namespace tessark::napi {

struct ErrorInfo;

struct ErrorDetails {
  std::optional<uint16_t> status;
  std::optional<std::string> body;
  std::optional<uint64_t> timeout_ms;
  std::optional<std::string> host;
  std::optional<std::string> reason;
  std::optional<uint32_t> attempts;
  std::unique_ptr<ErrorInfo> last_error;
};

// The machine-readable record of an engine failure that JavaScript receives behind
// "TESSARK_ERROR:".
struct ErrorInfo {
  std::string_view code;
  std::string_view phase;
  bool retryable = false;
  std::string message;
  ErrorDetails details;

  static ErrorInfo from_error(const TessarkError& error);

  void write_json(json::Writer& out) const;
  std::string to_json() const;
};

inline constexpr std::string_view kErrorPrefix = "TESSARK_ERROR:";

// GenericFailure with "TESSARK_ERROR:" and the record's JSON as the message.
JsError to_napi_error(TessarkError error);

}  // namespace tessark::napi
