/*
 * Four accessors return the same Runtime on each call, while the buffered one asks its pool every
 * time, so a caller should fetch once and keep that reference.
 */
#include "ffi/ffi_runtimes.h"

#include "runtime/runtime_pool.h"

namespace tessark::ffi {

Runtime& stream_runtime() {
  static auto* runtime = new Runtime(0);
  return *runtime;
}

Runtime& buffered_request_runtime() {
  static auto* pool = new RuntimePool();
  return pool->current_or_next();
}

Runtime& sse_event_runtime() {
  static auto* runtime = new Runtime(0);
  return *runtime;
}

Runtime& sse_connection_runtime() {
  static auto* runtime = new Runtime(0);
  return *runtime;
}

Runtime& quality_runtime() {
  static auto* runtime = new Runtime(0);
  return *runtime;
}

}  // namespace tessark::ffi
