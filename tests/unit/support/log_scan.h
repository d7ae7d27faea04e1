#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tessark::testing {

// Non-empty lines of a log file (none when it does not exist yet).
std::vector<std::string> log_lines(const std::filesystem::path& file);

// log_lines, waiting up to `timeout` for at least `expected` of them: a peer writes its log line
// after its response is out, so a client may get there first.
std::vector<std::string> wait_for_log_lines(const std::filesystem::path& file, size_t expected,
                                            std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Lines of log that contain marker directly followed by a target "host:port" word whose port is port.
int count_target_lines(const std::string& log, const std::string& marker, uint16_t port);

}  // namespace tessark::testing
