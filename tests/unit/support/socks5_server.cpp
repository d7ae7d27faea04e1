/*
 * Runs microsocks on a free loopback port and reads its log to tell which connections it made. The
 * constructor makes up to five attempts, each on a new port, and returns as soon as the port
 * accepts; the peer then runs until the object is destroyed.
 */
#include "support/socks5_server.h"

#include <stdexcept>
#include <thread>

#include "support/peer_process.h"
#include "support/ports.h"
#include "support/log_scan.h"

namespace tessark::testing {

Socks5Server::Socks5Server(std::optional<ProxyCredentials> credentials) {
  std::string failure;
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = free_port();
    std::vector<std::string> argv = {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port_)};
    if (credentials) argv.insert(argv.end(), {"-u", credentials->user, "-P", credentials->password});
    process_ = std::make_unique<PeerProcess>(PeerSpec{argv, dir_ / "microsocks.log"});
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!process_->exit_status() && std::chrono::steady_clock::now() < deadline) {
      if (port_accepts(port_)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The log tail must be taken before reset(), which stops the peer and destroys the object that
    // knows the log.
    failure = process_->log_tail();
    process_.reset();
  }
  throw std::runtime_error("microsocks did not start: " + failure);
}

// Defined here because the header only forward-declares PeerProcess, and unique_ptr needs the
// complete type to delete it.
Socks5Server::~Socks5Server() = default;

std::string Socks5Server::url() const { return "socks5://127.0.0.1:" + std::to_string(port_); }

std::string Socks5Server::log() const { return read_file(dir_ / "microsocks.log"); }

int Socks5Server::connections_to(uint16_t port) const { return count_target_lines(log(), "connected to ", port); }

}  // namespace tessark::testing
