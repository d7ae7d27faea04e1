/*
 * Runs the certificate script when Certs::get() is first called and serves the files it leaves; a
 * failed script or a missing file becomes a std::runtime_error.
 */
#include "support/certs.h"

#include <stdexcept>

#include "support/peer_process.h"
#include "support/temp_dir.h"

namespace tessark::testing {

Certs::Certs() : dir_("tessark-certs") {
  std::filesystem::path log = dir_ / "make_certs.log";
  int status = run_command({"bash", TESSARK_SOURCE_DIR "/tests/fixtures/make_certs.sh", dir().string()}, log);
  if (status != 0) {
    // The log lies inside dir_, which goes away when this constructor throws, so its text travels
    // in the exception.
    throw std::runtime_error("make_certs.sh failed (" + std::to_string(status) + "): " + read_file(log));
  }
}

// After a throw the static stays uninitialised, and the next call tries again.
const Certs& Certs::get() {
  // Concurrent first users wait for one complete set (function-local static).
  static const Certs certs;
  return certs;
}

std::string Certs::read(std::string_view file) const {
  auto p = path(file);
  if (!std::filesystem::exists(p)) throw std::runtime_error("no such test certificate file: " + p.string());
  return read_file(p);
}

}  // namespace tessark::testing
