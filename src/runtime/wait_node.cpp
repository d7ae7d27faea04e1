/*
 * Moves waits in and out of their queue and keeps the registry's in_flight count in step: queuing
 * gives up a claim, taking a node out to complete it makes one.
 */
#include "runtime/wait_node.h"

namespace tessark::detail {

bool WaitNode::claim_if_queued() {
  std::lock_guard lock(*owner);
  if (!queue) return false;
  queue->remove(this);
  registry->in_flight.fetch_add(1, std::memory_order_acq_rel);
  return true;
}

// Leaves in_flight alone, since shutdown destroys the node itself and waits for that count to
// reach zero.
bool WaitNode::withdraw() {
  std::lock_guard lock(*owner);
  if (!queue) return false;
  queue->remove(this);
  return true;
}

void WaitQueue::push_back(WaitNode* node) {
  node->queue = this;
  nodes_.push_back(node);
  node->registry->in_flight.fetch_sub(1, std::memory_order_acq_rel);
}

WaitNode* WaitQueue::take_front() {
  WaitNode* node = nodes_.pop_front();
  if (!node) return nullptr;
  node->queue = nullptr;
  node->registry->in_flight.fetch_add(1, std::memory_order_acq_rel);
  return node;
}

void WaitQueue::remove(WaitNode* node) {
  nodes_.remove(node);
  node->queue = nullptr;
}

}  // namespace tessark::detail
