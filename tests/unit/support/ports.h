#pragma once

#include <chrono>
#include <cstdint>

namespace tessark::testing {

// A TCP port on 127.0.0.1 that was free a moment ago (the kernel picks it; it is released at once).
uint16_t free_port();

// Whether something accepts TCP connections on 127.0.0.1:port right now.
bool port_accepts(uint16_t port);

// Polls port_accepts until it holds or the time-out passes.
bool wait_for_port(uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace tessark::testing
