#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tessark::testing {

// Non-empty lines of a log file (none when it does not exist yet).
std::vector<std::string> log_lines(const std::filesystem::path& file);

// Lines of log that contain marker directly followed by a target "host:port" word whose port is port.
int count_target_lines(const std::string& log, const std::string& marker, uint16_t port);

}  // namespace tessark::testing
