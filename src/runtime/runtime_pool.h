#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

#include "runtime/runtime.h"

namespace tessark {

// A few single-threaded runtimes that share out the requests of a face. On a shared multi-threaded
// io_context every hop of a request (spawn, strand post, queue hand-off, completion) wakes another
// idle worker, which costs more than the request's own work; on a runtime of one thread those hops
// stay on that thread's queue, and the runtime drives its own curl multi.
class RuntimePool {
 public:
  // Enough runtimes to keep several curl multis busy; more only adds idle threads.
  static size_t default_size();

  explicit RuntimePool(size_t size = default_size());
  RuntimePool(const RuntimePool&) = delete;
  RuntimePool& operator=(const RuntimePool&) = delete;

  // The next runtime in turn.
  Runtime& next();
  // The calling thread's runtime when it is one of this pool's, so that work started from a
  // callback stays where it was called; otherwise the next in turn.
  Runtime& current_or_next();

  // Every runtime of the pool but `runtime`.
  std::vector<Runtime*> others(const Runtime& runtime) const;

  size_t size() const { return runtimes_.size(); }

 private:
  std::vector<std::unique_ptr<Runtime>> runtimes_;
  std::atomic<size_t> next_{0};
};

}  // namespace tessark
