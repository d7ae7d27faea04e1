/*
 * Splits peers' logs into lines, polling when some are still to come, and counts the lines that
 * name a given target port.
 */
#include "support/log_scan.h"

#include <sstream>
#include <thread>

#include "support/temp_dir.h"

namespace tessark::testing {

std::vector<std::string> log_lines(const std::filesystem::path& file) {
  std::vector<std::string> lines;
  std::istringstream in(read_file(file));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

std::vector<std::string> wait_for_log_lines(const std::filesystem::path& file, size_t expected,
                                            std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto lines = log_lines(file);
  // A timeout is no error: the lines found so far are returned, so callers must check how many
  // they got.
  while (lines.size() < expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    lines = log_lines(file);
  }
  return lines;
}

int count_target_lines(const std::string& log, const std::string& marker, uint16_t port) {
  // The colon keeps port 80 from matching "localhost:8080".
  const std::string suffix = ":" + std::to_string(port);
  std::istringstream in(log);
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    size_t at = line.find(marker);
    if (at == std::string::npos) continue;
    // With marker "CONNECT ", the line "CONNECT localhost:8080 HTTP/1.1" leaves "localhost:8080".
    // Only the first marker in a line is looked at.
    std::string target = line.substr(at + marker.size());
    if (size_t space = target.find(' '); space != std::string::npos) target.resize(space);
    if (target.ends_with(suffix)) ++n;
  }
  return n;
}

}  // namespace tessark::testing
