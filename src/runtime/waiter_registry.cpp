#include "runtime/waiter_registry.h"

#include <thread>
#include <vector>

#include "runtime/wait_node.h"

namespace tessark::detail {

asio::execution_context::id WaiterRegistry::id;

WaiterRegistry::WaiterRegistry(asio::execution_context& ctx)
    : asio::execution_context::service(ctx), core_(std::make_shared<Core>()) {}

WaiterRegistry::~WaiterRegistry() = default;

std::shared_ptr<WaiterRegistry::Core> WaiterRegistry::core_for(asio::execution_context& ctx) {
  return asio::use_service<WaiterRegistry>(ctx).core_;
}

namespace {

struct CachedCore {
  asio::execution_context* ctx = nullptr;
  std::weak_ptr<WaiterRegistry::Core> core;
};
thread_local CachedCore t_cached;

bool try_register(const std::shared_ptr<WaiterRegistry::Core>& core, WaitNode* node) {
  std::lock_guard lock(core->mu);
  if (core->shut_down) return false;
  node->registry = core;
  core->nodes.push_back(node);
  // Born claimed by its initiator.
  core->in_flight.fetch_add(1, std::memory_order_acq_rel);
  return true;
}

}  // namespace

bool register_wait(asio::execution_context& ctx, WaitNode* node) {
  if (t_cached.ctx == &ctx) {
    if (auto core = t_cached.core.lock(); core && try_register(core, node)) return true;
  }
  // A context freed and another built at the same address must not inherit the old registry.
  auto core = WaiterRegistry::core_for(ctx);
  t_cached = {&ctx, core};
  return try_register(core, node);
}

void WaiterRegistry::shutdown() {
  IntrusiveList<WaitNode, InRegistry> nodes;
  {
    std::lock_guard lock(core_->mu);
    core_->shut_down = true;
    nodes.swap(core_->nodes);
  }
  std::vector<WaitNode*> claimed;
  // Nobody else touches the registry's links once it is shut down.
  while (WaitNode* n = nodes.pop_front()) {
    if (n->withdraw()) delete n;  // may run frame destructors that signal other primitives
    else claimed.push_back(n);
  }
  // Completions already taken out by a signaller find the registry shut down and leave their
  // node to us; wait for those hand-overs to end before destroying the nodes.
  while (core_->in_flight.load(std::memory_order_acquire) != 0) std::this_thread::yield();
  for (WaitNode* n : claimed) {
    n->withdraw();  // an initiator racing the shutdown may have queued it meanwhile
    delete n;
  }
}

}  // namespace tessark::detail
