/*
 * Holds the user name and password handed to the proxy launchers.
 */
#pragma once

#include <string>

namespace tessark::testing {

struct ProxyCredentials {
  std::string user{};
  std::string password{};
};

}  // namespace tessark::testing
