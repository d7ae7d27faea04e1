#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/handle_registry.h"
#include "http/sse/sse_client.h"
#include "tessark.h"

namespace tessark::ffi {

// What an SSE handle names: the connection's client, shared between the registry and the
// connection's forwarding task. The client is safe to close and read from any thread, so nothing
// here ever waits for the forwarding task.
struct SseHandle {
  explicit SseHandle(SseClient c) : client(std::move(c)) {}
  SseClient client;
};

// Process-wide, built on first use and never destroyed.
HandleRegistry<SseHandle>& sse_handles();

bool is_sse_handle_destroyed(uint64_t handle);

// The "sse_event" payload: {"data": text, "type": kind}.
std::string sse_event_json(std::string_view kind, std::string_view text);
// One "sse_event" call on the current thread; no destroyed filter.
void deliver_sse_event(tessark_event_callback callback, std::string json, void* user_data);

}  // namespace tessark::ffi
