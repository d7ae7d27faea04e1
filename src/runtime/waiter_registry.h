#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>

#include <asio.hpp>

#include "runtime/intrusive_list.h"

namespace tessark::detail {

class WaitNode;
// Tells the registry's links of a node from those of its wait queue.
struct InRegistry;

// The pending waits whose completions one execution context is to run. When the context shuts
// down, its waits are withdrawn from their primitives and their handlers destroyed unrun, so a
// destroyed runtime leaves neither leaked coroutine frames nor completions aimed at freed memory.
class WaiterRegistry final : public asio::execution_context::service {
 public:
  struct Core {
    std::mutex mu;
    bool shut_down = false;
    IntrusiveList<WaitNode, InRegistry> nodes;  // guarded by mu
    // Nodes taken out of their wait queue whose completion has not been handed to the executor
    // yet; shutdown waits for these before the context goes away.
    std::atomic<size_t> in_flight{0};
  };

  using key_type = WaiterRegistry;
  static asio::execution_context::id id;

  explicit WaiterRegistry(asio::execution_context& ctx);
  ~WaiterRegistry() override;

  // The registry of the context behind an executor (cached per thread).
  static std::shared_ptr<Core> core_for(asio::execution_context& ctx);

 private:
  void shutdown() override;

  std::shared_ptr<Core> core_;
};

}  // namespace tessark::detail
