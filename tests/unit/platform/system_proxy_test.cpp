#include "platform/system_proxy.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tessark {
namespace {

using Env = std::map<std::string, std::string>;
using Strings = std::vector<std::string>;

Result<std::optional<SystemProxyTable>> read(const Env& env) {
  return read_environment_proxy([&env](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  });
}

TEST(EnvironmentProxy, ReadsEachSchemeInEitherCaseWithLowerCaseWinning) {
  struct Case {
    const char* name;
    Env env;
    std::optional<std::map<std::string, std::string>> proxies;  // nullopt: "no proxy" answer
  };
  const std::vector<Case> cases = {
      {"nothing set", {}, std::nullopt},
      {"only a bypass list", {{"no_proxy", "example.com"}}, std::nullopt},
      {"empty values", {{"http_proxy", ""}, {"ALL_PROXY", ""}}, std::nullopt},
      {"upper case alone", {{"HTTPS_PROXY", "p:1"}}, std::map<std::string, std::string>{{"https", "p:1"}}},
      {"lower case wins",
       {{"http_proxy", "lower:1"}, {"HTTP_PROXY", "upper:2"}},
       std::map<std::string, std::string>{{"http", "lower:1"}}},
      {"empty lower case switches the upper case off", {{"https_proxy", ""}, {"HTTPS_PROXY", "upper:2"}}, std::nullopt},
      {"all three",
       {{"https_proxy", "s:1"}, {"HTTP_PROXY", "h:2"}, {"all_proxy", "socks5://a:3"}},
       std::map<std::string, std::string>{{"https", "s:1"}, {"http", "h:2"}, {"*", "socks5://a:3"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = read(c.env);
    ASSERT_TRUE(answer.has_value());
    ASSERT_EQ(answer->has_value(), c.proxies.has_value());
    if (c.proxies) {
      EXPECT_EQ((*answer)->proxies, *c.proxies);
    }
  }
}

TEST(EnvironmentProxy, SplitsTheBypassListOnCommasAndSpacesOnceEach) {
  auto answer =
      read({{"http_proxy", "h:1"}, {"NO_PROXY", "ignored"}, {"no_proxy", " a.com, .b.org,,a.com  localhost\t"}});
  ASSERT_TRUE(answer.has_value() && answer->has_value());
  EXPECT_EQ((*answer)->bypass, (Strings{"a.com", ".b.org", "localhost"}));
  EXPECT_FALSE((*answer)->bypass_local_names);
}

TEST(EnvironmentProxy, DefaultProviderSeesTheProcessEnvironment) {
  const char* saved = std::getenv("https_proxy");
  std::optional<std::string> restore = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("https_proxy", "127.0.0.1:3128", 1);
  auto answer = default_system_proxy_provider()->read();
  if (restore)
    ::setenv("https_proxy", restore->c_str(), 1);
  else
    ::unsetenv("https_proxy");
  ASSERT_TRUE(answer.has_value() && answer->has_value());
  EXPECT_EQ((*answer)->proxies.at("https"), "127.0.0.1:3128");
}

TEST(SystemProxyChoice, PicksOneProxyAndMergesTheBypassList) {
  auto table = [](std::map<std::string, std::string> proxies, Strings bypass = {}) {
    return Result<std::optional<SystemProxyTable>>(SystemProxyTable{std::move(proxies), std::move(bypass), true});
  };
  struct Case {
    const char* name;
    Result<std::optional<SystemProxyTable>> answer;
    Strings configured;
    std::optional<std::string> url;
    Strings no_proxy;
  };
  const std::vector<Case> cases = {
      {"reader error", fail(TessarkError::internal("unreadable")), {"b", "b"}, std::nullopt, {"b", "b"}},
      {"nothing", std::optional<SystemProxyTable>{}, {"c"}, std::nullopt, {"c"}},
      {"empty table", table({}, {"a"}), {"c"}, std::nullopt, {"c"}},
      {"only ftp", table({{"ftp", "f:21"}}, {"a"}), {}, std::nullopt, {}},
      {"https before http", table({{"http", "h:1"}, {"https", "s:2"}}), {}, "http://s:2", {}},
      {"http before all", table({{"http", "h:1"}, {"*", "a:3"}}), {}, "http://h:1", {}},
      {"all alone", table({{"*", "a:3"}}), {}, "http://a:3", {}},
      {"keys are case-sensitive", table({{"HTTPS", "s:2"}}), {}, std::nullopt, {}},
      {"own scheme kept", table({{"https", "socks5://s:1080"}}), {}, "socks5://s:1080", {}},
      {"bypass merge", table({{"http", "h:1"}}, {"A", "B"}), {"B", "C", "C"}, "http://h:1", {"A", "B", "C"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SystemProxyChoice choice = choose_system_proxy(c.answer, c.configured);
    EXPECT_EQ(choice.url, c.url);
    EXPECT_EQ(choice.no_proxy, c.no_proxy);
  }
}

}  // namespace
}  // namespace tessark
