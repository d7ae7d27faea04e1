#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tessark::testing {

struct PeerSpec {
  std::vector<std::string> argv{};  // argv[0] is looked up on PATH, then in the sbin directories
  // stdout and stderr go here when set; otherwise stderr is shared with the test and stdout is a
  // pipe that read_line reads.
  std::filesystem::path log{};
  // Run under a shell that ends the peer once our stdin pipe closes, for peers that do not watch
  // stdin themselves: a test that crashes or is killed then leaves nothing running.
  bool watchdog = true;
};

// A child process in its own process group, with a pipe on its stdin that lives as long as this
// object. stop() (also run by the destructor) closes that pipe, waits briefly, then kills the group.
class PeerProcess {
 public:
  explicit PeerProcess(PeerSpec spec);  // throws std::runtime_error when the program cannot start
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Next line of stdout without its line feed; throws on time-out or when the peer ends first.
  std::string read_line(std::chrono::milliseconds timeout);
  // The exit status once the process has ended (-signal when killed), without reaping it early.
  std::optional<int> exit_status();
  // Waits for the process to end by itself.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  void stop();
  // What the peer wrote to its log so far (last bytes only), for error messages.
  std::string log_tail(size_t max_bytes = 2000) const;

 private:
  PeerSpec spec_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  std::string pending_;
  std::optional<int> status_;
};

// Starts a peer that listens on `port_count` ports picked free. Ports are only known free when
// picked and another process may take one first, so a peer that does not accept on all of them
// within `wait` is stopped and tried again on new ones (five times). `launch(ports)` writes the
// peer's configuration and says how to start it; `failure_log` is read into the error of the
// last attempt. Returns the running peer and fills `ports`; throws std::runtime_error.
std::unique_ptr<PeerProcess> start_on_free_ports(const std::string& name, size_t port_count,
                                                 const std::function<PeerSpec(const std::vector<uint16_t>&)>& launch,
                                                 const std::filesystem::path& failure_log, std::vector<uint16_t>& ports,
                                                 std::chrono::milliseconds wait = std::chrono::seconds(10));

// Finds a program on PATH or in /usr/local/sbin, /usr/sbin, /sbin; empty when absent.
std::string find_program(const std::string& name);

// Runs a command to completion (stdout and stderr to log when given) and returns its exit status.
int run_command(const std::vector<std::string>& argv, const std::filesystem::path& log = {},
                std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace tessark::testing
