/*
 * Runs a real tinyproxy process for a test, with its config, log and output in a temporary
 * directory. The constructor returns once the port accepts connections, and later queries reread
 * the log from disk.
 */
#include "support/tiny_proxy.h"

#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/log_scan.h"
#include "support/peer_process.h"
#include "support/ports.h"

namespace tessark::testing {

TinyProxy::TinyProxy(std::optional<ProxyCredentials> credentials) {
  std::string failure;
  // Another process can take the port between free_port() and tinyproxy's bind, so each attempt
  // picks a new one.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = free_port();
    std::ostringstream c;
    c << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 60\nMaxClients 200\nAllow 127.0.0.1\n"
      << "LogFile \"" << (dir_ / "tinyproxy.log").string() << "\"\nLogLevel Info\n";
    if (credentials) c << "BasicAuth " << credentials->user << " " << credentials->password << "\n";
    write_file(dir_ / "tinyproxy.conf", c.str());
    process_ = std::make_unique<PeerProcess>(
        PeerSpec{{"tinyproxy", "-d", "-c", (dir_ / "tinyproxy.conf").string()}, dir_ / "tinyproxy.out"});
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // An early exit ends the wait at once; five silent hangs take about 50 seconds.
    while (!process_->exit_status() && std::chrono::steady_clock::now() < deadline) {
      if (port_accepts(port_)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Read before reset() destroys the process object; only the last attempt's output reaches the
    // exception.
    failure = log() + process_->log_tail();
    process_.reset();
  }
  throw std::runtime_error("tinyproxy did not start: " + failure);
}

// Defined here because unique_ptr needs the complete PeerProcess type to delete it.
TinyProxy::~TinyProxy() = default;

std::string TinyProxy::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string TinyProxy::log() const { return read_file(dir_ / "tinyproxy.log"); }

int TinyProxy::connections_to(uint16_t port) const {
  return count_target_lines(log(), "opensock: opening connection to ", port);
}

}  // namespace tessark::testing
