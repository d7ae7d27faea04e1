#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>

namespace tessark {

// Maps the numeric handles of the C interface to live shared objects. Handles start at 1 and are
// never reused; an object outlives its removal for as long as a task still holds it.
template <class T>
class HandleRegistry {
 public:
  std::shared_ptr<T> get(uint64_t handle) const {
    std::shared_lock lock(mutex_);
    auto it = entries_.find(handle);
    return it == entries_.end() ? nullptr : it->second;
  }

  // The number is drawn before the lock is taken, so concurrent inserts may land in either order
  // but never share a number.
  uint64_t insert(std::shared_ptr<T> object) {
    const uint64_t handle = next_.fetch_add(1, std::memory_order_relaxed);
    std::unique_lock lock(mutex_);
    entries_.emplace(handle, std::move(object));
    return handle;
  }

  // The registry's reference is dropped outside the lock: the object's destructor may be long.
  void remove(uint64_t handle) {
    std::shared_ptr<T> dropped;
    std::unique_lock lock(mutex_);
    auto it = entries_.find(handle);
    if (it == entries_.end()) return;
    dropped = std::move(it->second);
    entries_.erase(it);
    lock.unlock();
  }

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<uint64_t, std::shared_ptr<T>> entries_;
  std::atomic<uint64_t> next_{1};
};

// Handles whose later events must be dropped. Entries are never removed, and a handle may be
// marked before any object received it.
class DestroyedHandles {
 public:
  void mark_destroyed(uint64_t handle);
  bool contains(uint64_t handle) const;

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_set<uint64_t> handles_;
};

}  // namespace tessark
