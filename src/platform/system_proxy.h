#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/tessark_error.h"

namespace tessark {

// The operating system's proxy settings as one table.
struct SystemProxyTable {
  std::map<std::string, std::string> proxies;  // scheme ("https", "http", "*" for all) -> proxy address
  std::vector<std::string> bypass;             // host names and patterns, each once, in the order found
  bool bypass_local_names = false;             // names without a dot go direct
};

// Where HttpClient gets the operating system's proxy settings (only on a network change, for proxy
// mode `system`). Tests give their own.
class SystemProxyProvider {
 public:
  virtual ~SystemProxyProvider() = default;
  // The current settings, read anew on every call: a table, nothing when no proxy is set, or an error.
  // May block; may be called from any thread.
  virtual Result<std::optional<SystemProxyTable>> read() = 0;
};

// Looks a variable up; nullptr when unset.
using EnvironmentLookup = std::function<const char*(const char*)>;

// The Linux reader: https_proxy, http_proxy, all_proxy and no_proxy, each in either case;
// the lower-case name wins when both are set, even when empty (as curl does). Empty values mean unset.
Result<std::optional<SystemProxyTable>> read_environment_proxy(const EnvironmentLookup& lookup);

// read_environment_proxy over the process environment.
class EnvironmentProxyProvider : public SystemProxyProvider {
 public:
  Result<std::optional<SystemProxyTable>> read() override;
};

// The provider of this platform.
std::shared_ptr<SystemProxyProvider> default_system_proxy_provider();

// The one proxy a client in proxy mode `system` gets from the reader's answer.
struct SystemProxyChoice {
  std::optional<std::string> url;     // absent: direct connections
  std::vector<std::string> no_proxy;  // the reader's bypass entries first, then the configured ones not yet in
};

// Prefers "https", then "http", then "*"; an address without "://" gets "http://" in front. An error,
// nothing, or a table without those entries means direct, with the configured no_proxy unchanged.
SystemProxyChoice choose_system_proxy(const Result<std::optional<SystemProxyTable>>& answer,
                                      const std::vector<std::string>& configured_no_proxy);

}  // namespace tessark
