#pragma once

#include "runtime/runtime.h"

namespace tessark::ffi {

// The C interface's task runtimes, built on first use and never torn down. A build failure throws;
// the next caller tries again. All but the buffered requests' have one worker per processor.
Runtime& stream_runtime();  // streamed requests
// Buffered requests: one of a few single-threaded runtimes, the calling one when the caller is a
// callback running on one of them.
Runtime& buffered_request_runtime();
Runtime& sse_event_runtime();       // forwarding of SSE events and one-shot SSE streams
Runtime& sse_connection_runtime();  // SSE connects and their connection tasks
Runtime& quality_runtime();         // network-quality evaluations

}  // namespace tessark::ffi
