#pragma once

#include <cstddef>
#include <utility>

namespace tessark::detail {

// The links by which a Node sits in one IntrusiveList; `Tag` tells apart the lists a node can be in
// at the same time.
template <class Node, class Tag = void>
struct ListHook {
  Node* list_prev = nullptr;
  Node* list_next = nullptr;
};

// A doubly linked list threaded through its nodes, so linking and unlinking never allocate. The
// list neither owns its nodes nor guards itself: its owner's lock does. Node may be incomplete
// where the list is declared.
template <class Node, class Tag = void>
class IntrusiveList {
  using Hook = ListHook<Node, Tag>;

 public:
  IntrusiveList() = default;
  IntrusiveList(const IntrusiveList&) = delete;
  IntrusiveList& operator=(const IntrusiveList&) = delete;

  void swap(IntrusiveList& other) noexcept {
    std::swap(head_, other.head_);
    std::swap(tail_, other.tail_);
    std::swap(size_, other.size_);
  }

  void push_back(Node* node) {
    Hook& h = hook(node);
    h.list_prev = tail_;
    h.list_next = nullptr;
    if (tail_) hook(tail_).list_next = node;
    else head_ = node;
    tail_ = node;
    ++size_;
  }

  // `node` must be in this list.
  void remove(Node* node) {
    Hook& h = hook(node);
    if (h.list_prev) hook(h.list_prev).list_next = h.list_next;
    else head_ = h.list_next;
    if (h.list_next) hook(h.list_next).list_prev = h.list_prev;
    else tail_ = h.list_prev;
    h.list_prev = h.list_next = nullptr;
    --size_;
  }

  // The oldest node, taken out; nullptr when empty.
  Node* pop_front() {
    Node* node = head_;
    if (node) remove(node);
    return node;
  }

  bool empty() const { return head_ == nullptr; }
  size_t size() const { return size_; }

 private:
  static Hook& hook(Node* node) { return static_cast<Hook&>(*node); }

  Node* head_ = nullptr;
  Node* tail_ = nullptr;
  size_t size_ = 0;
};

}  // namespace tessark::detail
