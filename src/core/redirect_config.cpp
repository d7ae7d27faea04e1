#include "core/redirect_config.h"

namespace tessark {

namespace {

constexpr FieldSpec kRedirectFields[] = {
    {"follow", "", FieldPresence::Defaulted},
    {"max_redirects", "maxRedirects", FieldPresence::Defaulted},
};
constexpr RecordShape kRedirectShape{"RedirectConfig", kRedirectFields};

}  // namespace

ConfigResult<RedirectConfig> RedirectConfig::from_json(ConfigReader& r) {
  RedirectConfig c;
  auto st = r.read_record(kRedirectShape, [&](size_t i) -> ConfigStatus {
    if (i == 0) return assign_to(c.follow, r.read_bool());
    return assign_to(c.max_redirects, r.read_u32());
  });
  if (!st) return std::unexpected(std::move(st.error()));
  return c;
}

std::expected<RedirectConfig, std::string> RedirectConfig::from_json(std::string_view text) {
  return read_config_document<RedirectConfig>(text, &RedirectConfig::from_json);
}

}  // namespace tessark
