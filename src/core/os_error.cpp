#include "core/os_error.h"

#include <cstring>

namespace tessark {

std::string os_error_message(int error) {
  char buf[256];
  // The GNU form returns a pointer that may or may not be buf.
  return strerror_r(error, buf, sizeof buf);
}

std::string os_error_with_code(long error) {
  return os_error_message(static_cast<int>(error)) + " (os error " + std::to_string(error) + ")";
}

}  // namespace tessark
