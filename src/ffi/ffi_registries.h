#pragma once

#include "core/handle_registry.h"

namespace tessark {
class HttpClient;
}

namespace tessark::ffi {

// Process-wide, built on first use and never destroyed (tasks may still use them at exit).
HandleRegistry<HttpClient>& http_clients();
DestroyedHandles& destroyed_http_handles();
DestroyedHandles& destroyed_sse_handles();

}  // namespace tessark::ffi
