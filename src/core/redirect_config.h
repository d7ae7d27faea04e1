/*
 * Declares the redirect settings as a plain comparable value, on with a maximum of 5 until
 * changed, and two ways to read it.
 */
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/config_reader.h"

namespace tessark {

// The `redirect` section.
struct RedirectConfig {
  bool follow = true;
  uint32_t max_redirects = 5;

  bool operator==(const RedirectConfig&) const = default;

  static ConfigResult<RedirectConfig> from_json(ConfigReader& reader);
  static std::expected<RedirectConfig, std::string> from_json(std::string_view text);
};

}  // namespace tessark
