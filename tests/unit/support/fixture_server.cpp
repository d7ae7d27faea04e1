/*
 * Runs the Node fixture server as a child process and talks to it over two ports, one for the
 * traffic under test and one for control. The constructor turns the options into arguments, then
 * reads one line of JSON from the child to learn both ports. Counters, request lists and resets go
 * through control(), a blocking GET, and json_number() picks the numbers out of the replies.
 */
#include "support/fixture_server.h"

#include <cctype>
#include <charconv>
#include <stdexcept>

#include "support/blocking_get.h"
#include "support/certs.h"
#include "support/peer_process.h"

namespace tessark::testing {

FixtureServer::FixtureServer(FixtureOptions options) : options_(std::move(options)) {
  std::vector<std::string> argv = {"node", TESSARK_SOURCE_DIR "/tests/fixtures/server.js"};
  switch (options_.mode) {
    case FixtureMode::Http: argv.push_back("--http"); break;
    case FixtureMode::Https: argv.push_back("--https"); break;
    case FixtureMode::H2: argv.push_back("--h2"); break;
    case FixtureMode::H2c: argv.push_back("--h2c"); break;
  }
  // In the cleartext modes leaf, client_auth and the TLS limits have no effect, and Certs::get()
  // is not called.
  if (tls()) {
    const Certs& certs = Certs::get();
    argv.insert(argv.end(), {"--cert", certs.leaf_cert(options_.leaf).string(), "--key",
                             certs.leaf_key(options_.leaf).string()});
    if (options_.client_auth != ClientAuth::None) {
      argv.insert(argv.end(), {"--ca", certs.client_ca_cert().string(), "--client-auth",
                               options_.client_auth == ClientAuth::Require ? "require" : "request"});
    }
    if (!options_.tls_min.empty()) argv.insert(argv.end(), {"--tls-min", options_.tls_min});
    if (!options_.tls_max.empty()) argv.insert(argv.end(), {"--tls-max", options_.tls_max});
  }
  // server.js exits when its stdin closes, so it needs no watchdog.
  process_ = std::make_unique<PeerProcess>(PeerSpec{argv, {}, false});
  // Waits for the child to announce its ports, in the form {"port":40001,"control":40002}.
  std::string line = process_->read_line(std::chrono::seconds(20));
  port_ = static_cast<uint16_t>(json_number(line, "port"));
  control_port_ = static_cast<uint16_t>(json_number(line, "control"));
  if (port_ == 0 || control_port_ == 0) throw std::runtime_error("fixture server said: " + line);
}

// Defined here because unique_ptr needs the complete PeerProcess, which the header only declares.
FixtureServer::~FixtureServer() = default;

bool FixtureServer::tls() const { return options_.mode == FixtureMode::Https || options_.mode == FixtureMode::H2; }

std::string FixtureServer::origin() const { return url_on("127.0.0.1", ""); }

std::string FixtureServer::url(std::string_view path) const { return url_on("127.0.0.1", path); }

std::string FixtureServer::url_on(std::string_view host, std::string_view path) const {
  return std::string(tls() ? "https://" : "http://") + std::string(host) + ":" + std::to_string(port_) +
         std::string(path);
}

std::string FixtureServer::control(std::string_view path) const {
  // Any status but 200 counts as a failure; the exception then carries the response body, or
  // libcurl's text when the exchange itself failed.
  auto r = blocking_get("http://127.0.0.1:" + std::to_string(control_port_) + std::string(path));
  if (!r.ok() || r.status != 200) {
    throw std::runtime_error("fixture control " + std::string(path) + ": " + (r.ok() ? r.body : r.error));
  }
  return r.body;
}

long FixtureServer::count(std::string_view key) const {
  return json_number(control("/count/" + std::string(key)), "count");
}

std::string FixtureServer::requests(std::string_view key) const { return control("/requests/" + std::string(key)); }

// All four numbers come from one reply, so they belong together; a field that is absent reads as
// -1.
FixtureStats FixtureServer::stats() const {
  std::string body = control("/connections");
  return {json_number(body, "connections"), json_number(body, "requests"), json_number(body, "inflight"),
          json_number(body, "peak")};
}

void FixtureServer::reset() const { control("/stats/reset"); }

std::string fixture_bytes(size_t n) {
  std::string out(n, '\0');
  // 251 does not divide a power of two, so blocks of such sizes differ: byte 256 is 5, not 0, and
  // a swapped or repeated block shows up.
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(i % 251);
  return out;
}

long json_number(std::string_view json, std::string_view name) {
  // The quotes and colon are part of the search, so "port" does not match inside "control_port".
  // The first match wins.
  std::string needle = "\"" + std::string(name) + "\":";
  size_t at = json.find(needle);
  if (at == std::string_view::npos) return -1;
  at += needle.size();
  while (at < json.size() && json[at] == ' ') ++at;
  long value = -1;
  // Parsing stops at the first character that is not a digit, so "12}" gives 12. Text that is no
  // number, or one too large for long, gives -1, just like an absent name.
  auto [ptr, ec] = std::from_chars(json.data() + at, json.data() + json.size(), value);
  return ec == std::errc() ? value : -1;
}

std::string query_escape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // unsigned char keeps bytes above 127 non-negative, as isalnum() and the index c >> 4 require.
  // '/' is 0x2F and becomes "%2F".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace tessark::testing
