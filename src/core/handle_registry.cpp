#include "core/handle_registry.h"

namespace tessark {

void DestroyedHandles::mark_destroyed(uint64_t handle) {
  std::unique_lock lock(mutex_);
  handles_.insert(handle);
}

bool DestroyedHandles::contains(uint64_t handle) const {
  std::shared_lock lock(mutex_);
  return handles_.count(handle) != 0;
}

}  // namespace tessark
