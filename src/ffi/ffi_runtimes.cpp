#include "ffi/ffi_runtimes.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace tessark::ffi {
namespace {

// Enough single-threaded runtimes to keep several curl loops busy; more only adds idle threads.
size_t request_shard_count() {
  size_t cpus = std::max(1u, std::thread::hardware_concurrency());
  return std::clamp<size_t>(cpus / 4, 1, 4);
}

}  // namespace

Runtime& http_ffi_runtime() {
  static auto* runtime = new Runtime(0);
  return *runtime;
}

Runtime& http_request_runtime() {
  // On a shared multi-threaded io_context every hop of a request (spawn, strand post, completion)
  // wakes another idle worker; on a runtime of one thread those hops stay on that thread's queue.
  static const auto* shards = [] {
    auto* list = new std::vector<Runtime*>;
    for (size_t i = 0, n = request_shard_count(); i < n; ++i) list->push_back(new Runtime(1));
    return list;
  }();
  // A request started from a callback stays on the runtime that called it.
  Runtime* current = Runtime::current();
  for (Runtime* r : *shards)
    if (r == current) return *r;
  static std::atomic<size_t> next{0};
  return *(*shards)[next.fetch_add(1, std::memory_order_relaxed) % shards->size()];
}

Runtime& sse_ffi_runtime() {
  static auto* runtime = new Runtime(0);
  return *runtime;
}

Runtime& aux_runtime() {
  static auto* runtime = new Runtime(0);
  return *runtime;
}

Runtime& quality_ffi_runtime() {
  static auto* runtime = new Runtime(0);
  return *runtime;
}

}  // namespace tessark::ffi
