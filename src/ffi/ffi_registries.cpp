/*
 * Each accessor keeps its object behind a function-local static pointer, so concurrent first calls
 * still construct it exactly once.
 */
#include "ffi/ffi_registries.h"

namespace tessark::ffi {

HandleRegistry<HttpClient>& http_clients() {
  static auto* registry = new HandleRegistry<HttpClient>();
  return *registry;
}

DestroyedHandles& destroyed_http_handles() {
  static auto* set = new DestroyedHandles();
  return *set;
}

DestroyedHandles& destroyed_sse_handles() {
  static auto* set = new DestroyedHandles();
  return *set;
}

}  // namespace tessark::ffi
