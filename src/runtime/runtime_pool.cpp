/*
 * Deals out a fixed set of one-thread runtimes in turn through an atomic counter; no method
 * changes the vector after construction, so lookups take no lock.
 */
#include "runtime/runtime_pool.h"

#include <algorithm>
#include <thread>

namespace tessark {

size_t RuntimePool::default_size() {
  // With 2 processors the quarter is 0 and is raised to 1; 32 give 8, cut to 4.
  size_t cpus = std::max(1u, std::thread::hardware_concurrency());
  return std::clamp<size_t>(cpus / 4, 1, 4);
}

RuntimePool::RuntimePool(size_t size) {
  // Size 0 still builds one runtime, as next() divides by the count.
  runtimes_.reserve(std::max<size_t>(size, 1));
  for (size_t i = 0; i < std::max<size_t>(size, 1); ++i) runtimes_.push_back(std::make_unique<Runtime>(1));
}

Runtime& RuntimePool::next() {
  return *runtimes_[next_.fetch_add(1, std::memory_order_relaxed) % runtimes_.size()];
}

Runtime& RuntimePool::current_or_next() {
  Runtime* current = Runtime::current();
  for (const auto& runtime : runtimes_)
    if (runtime.get() == current) return *runtime;
  return next();
}

std::vector<Runtime*> RuntimePool::others(const Runtime& runtime) const {
  std::vector<Runtime*> out;
  for (const auto& r : runtimes_)
    if (r.get() != &runtime) out.push_back(r.get());
  return out;
}

}  // namespace tessark
