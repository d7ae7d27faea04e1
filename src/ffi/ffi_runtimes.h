#pragma once

#include "runtime/runtime.h"

namespace tessark::ffi {

// The C interface's task runtimes, one worker per processor each, built on first use and never
// torn down. A build failure throws; the next caller tries again.
Runtime& http_ffi_runtime();     // buffered and streamed requests
Runtime& sse_ffi_runtime();      // SSE forwarding and one-shot SSE streams
Runtime& aux_runtime();          // SSE connects and connection tasks
Runtime& quality_ffi_runtime();  // network-quality evaluations

}  // namespace tessark::ffi
