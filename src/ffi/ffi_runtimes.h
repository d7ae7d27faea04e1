#pragma once

#include "runtime/runtime.h"

namespace tessark::ffi {

// The C interface's task runtimes, one worker per processor each, built on first use and never
// torn down. A build failure throws; the next caller tries again.
Runtime& http_ffi_runtime();     // streamed requests
// Buffered requests: one of a few single-threaded runtimes, the calling one when the caller is a
// callback running on one of them.
Runtime& http_request_runtime();
Runtime& sse_ffi_runtime();      // SSE forwarding and one-shot SSE streams
Runtime& aux_runtime();          // SSE connects and connection tasks
Runtime& quality_ffi_runtime();  // network-quality evaluations

}  // namespace tessark::ffi
