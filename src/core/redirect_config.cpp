/*
 * Reads RedirectConfig from JSON through one constant table that gives each member its name, and
 * max_redirects a camelCase second name. Both from_json overloads end at that table, so a new
 * member needs an entry here.
 */
#include "core/redirect_config.h"

namespace tessark {

namespace {

constexpr Field<RedirectConfig> kRedirectFields[] = {
    field<&RedirectConfig::follow>("follow"),
    field<&RedirectConfig::max_redirects>("max_redirects", "maxRedirects"),
};
constexpr RecordSpec<RedirectConfig> kRedirectRecord{"RedirectConfig", kRedirectFields};

}  // namespace

ConfigResult<RedirectConfig> RedirectConfig::from_json(ConfigReader& r) { return r.read_record(kRedirectRecord); }

std::expected<RedirectConfig, std::string> RedirectConfig::from_json(std::string_view text) {
  return read_config_document<RedirectConfig>(text, &RedirectConfig::from_json);
}

}  // namespace tessark
