#include "runtime/wait_node.h"

namespace tessark::detail {

bool WaitNode::claim_if_queued() {
  std::lock_guard lock(*owner);
  if (!queue) return false;
  queue->remove(this);
  registry->in_flight.fetch_add(1, std::memory_order_acq_rel);
  return true;
}

bool WaitNode::withdraw() {
  std::lock_guard lock(*owner);
  if (!queue) return false;
  queue->remove(this);
  return true;
}

void WaitQueue::push_back(WaitNode* node) {
  node->queue = this;
  node->next = nullptr;
  node->prev = tail_;
  if (tail_) tail_->next = node;
  else head_ = node;
  tail_ = node;
  ++size_;
  node->registry->in_flight.fetch_sub(1, std::memory_order_acq_rel);
}

WaitNode* WaitQueue::take_front() {
  WaitNode* node = head_;
  if (!node) return nullptr;
  remove(node);
  node->registry->in_flight.fetch_add(1, std::memory_order_acq_rel);
  return node;
}

void WaitQueue::remove(WaitNode* node) {
  if (node->prev) node->prev->next = node->next;
  else head_ = node->next;
  if (node->next) node->next->prev = node->prev;
  else tail_ = node->prev;
  node->prev = node->next = nullptr;
  node->queue = nullptr;
  --size_;
}

}  // namespace tessark::detail
