#pragma once

// The operating system's texts for an errno value, in the two forms the library reports.

#include <string>

namespace tessark {

// The system's message alone: "No such file or directory". Used where the text follows the path
// or operation it belongs to (files named in the TLS configuration).
std::string os_error_message(int error);

// The message with its number: "Connection refused (os error 111)". Used as the innermost cause of
// a transport error's chain.
std::string os_error_with_code(long error);

}  // namespace tessark
