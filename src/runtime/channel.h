#pragma once

#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include <asio.hpp>

#include "runtime/cancellation_token.h"
#include "runtime/wait_node.h"

namespace tessark {

enum class SendStatus { Sent, Full, Closed };

namespace detail {

// The shared state of the channels: a FIFO of items with a capacity, counted senders and one
// receiving side. Waiters are only woken; they take items (or room) themselves after checking
// that their own wait has not been cancelled, so an item is never handed to a waiter that lost a
// race: it stays queued for the next receive.
template <class T>
class ChannelCore : public std::enable_shared_from_this<ChannelCore<T>> {
 public:
  // A wake-up. Whether or not its holder used it, on destruction it wakes the next waiter of the
  // same side if there is still something for it, so a wake-up is never lost to a waiter that
  // gave up or whose runtime went away.
  class Baton {
   public:
    Baton() = default;
    Baton(std::shared_ptr<ChannelCore> core, bool reader) : core_(std::move(core)), reader_(reader) {}
    Baton(Baton&&) noexcept = default;
    Baton& operator=(Baton&& other) noexcept {
      if (this != &other) {
        pass_on();
        core_ = std::move(other.core_);
        reader_ = other.reader_;
      }
      return *this;
    }
    ~Baton() { pass_on(); }

   private:
    void pass_on() {
      if (auto core = std::move(core_)) core->wake_if_ready(reader_);
    }
    std::shared_ptr<ChannelCore> core_;
    bool reader_ = false;
  };

  explicit ChannelCore(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  ~ChannelCore() = default;

  void add_sender() {
    std::lock_guard lock(mu_);
    ++senders_;
  }

  void drop_sender() {
    std::vector<TypedNode<Baton>*> woken;
    {
      std::lock_guard lock(mu_);
      if (--senders_ != 0) return;
      take_all(readers_, woken);
    }
    deliver_all(woken);
  }

  // The receiver goes away: sends fail from now on and queued items are dropped.
  void drop_receiver() {
    std::deque<T> dropped;
    std::vector<TypedNode<Baton>*> woken;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      dropped.swap(items_);
      take_all(writers_, woken);
      take_all(readers_, woken);
    }
    deliver_all(woken);
  }

  // Stops accepting items; those already queued are still delivered.
  void close() {
    std::vector<TypedNode<Baton>*> woken;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      take_all(writers_, woken);
      take_all(readers_, woken);
    }
    deliver_all(woken);
  }

  // Moves from `item` only when it returns Sent. `woken_writer`: the caller holds a writer wake-up
  // and may go ahead of the blocked writers.
  SendStatus try_send(T& item, bool woken_writer = false) {
    TypedNode<Baton>* reader = nullptr;
    {
      std::lock_guard lock(mu_);
      if (closed_) return SendStatus::Closed;
      if (items_.size() >= capacity_ || (!woken_writer && !writers_.empty())) return SendStatus::Full;
      items_.push_back(std::move(item));
      reader = take_front_as<Baton>(readers_);
    }
    if (reader) reader->deliver({}, Baton(this->shared_from_this(), true));
    return SendStatus::Sent;
  }

  // An item, or nullopt when none is queued (`ended` tells whether none can come any more).
  std::optional<T> try_receive(bool* ended = nullptr) {
    std::optional<T> item;
    TypedNode<Baton>* writer = nullptr;
    {
      std::lock_guard lock(mu_);
      if (!items_.empty()) {
        item.emplace(std::move(items_.front()));
        items_.pop_front();
        if (!closed_) writer = take_front_as<Baton>(writers_);
      } else if (ended) {
        *ended = is_ended();
      }
    }
    if (writer) writer->deliver({}, Baton(this->shared_from_this(), false));
    return item;
  }

  // Completes (at once when ready) with a wake-up for the reader or writer side.
  template <class CompletionToken>
  auto async_wait_ready(bool reader, CompletionToken&& token) {
    return asio::async_initiate<CompletionToken, void(asio::error_code, Baton)>(
        [self = this->shared_from_this(), reader](auto handler) {
          auto* node = start_wait<Baton>(std::move(handler), self, self->mu_, reader ? self->readers_ : self->writers_,
                                         [&] { return self->ready_for(reader); });
          if (node) node->deliver({}, Baton(self, reader));
        },
        token);
  }

  size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  bool is_closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  size_t waiter_count() const {
    std::lock_guard lock(mu_);
    return readers_.size() + writers_.size();
  }

 private:
  bool is_ended() const { return items_.empty() && (senders_ == 0 || closed_); }
  bool ready_for(bool reader) const {
    return reader ? (!items_.empty() || is_ended()) : (closed_ || items_.size() < capacity_);
  }

  void wake_if_ready(bool reader) {
    TypedNode<Baton>* next = nullptr;
    {
      std::lock_guard lock(mu_);
      if (!ready_for(reader)) return;
      next = take_front_as<Baton>(reader ? readers_ : writers_);
    }
    if (next) next->deliver({}, Baton(this->shared_from_this(), reader));
  }

  static void take_all(WaitQueue& q, std::vector<TypedNode<Baton>*>& out) {
    while (auto* n = take_front_as<Baton>(q)) out.push_back(n);
  }
  // Each waiter woken this way sees the new state itself; its baton need not wake anybody.
  static void deliver_all(std::vector<TypedNode<Baton>*>& nodes) {
    for (auto* n : nodes) n->deliver({}, Baton());
  }

  mutable std::mutex mu_;
  std::deque<T> items_;
  const size_t capacity_;
  size_t senders_ = 0;
  bool closed_ = false;
  WaitQueue readers_;
  WaitQueue writers_;
};

// Receives one item: nullopt at the end of the stream or when the wait is cancelled, in which case
// no item is taken.
template <class T>
asio::awaitable<std::optional<T>> channel_receive(std::shared_ptr<ChannelCore<T>> core) {
  for (;;) {
    bool ended = false;
    if (auto item = core->try_receive(&ended)) co_return item;
    if (ended) co_return std::nullopt;
    auto [ec, baton] = co_await core->async_wait_ready(true, asio::experimental::as_tuple(asio::use_awaitable));
    if (ec || co_await this_coro_cancelled()) co_return std::nullopt;
  }
}

// Sends one item, waiting for room: false when the receiver is gone or closed, or when the wait
// is cancelled, in which case the item was not sent.
template <class T>
asio::awaitable<bool> channel_send(std::shared_ptr<ChannelCore<T>> core, T item) {
  switch (core->try_send(item)) {
    case SendStatus::Sent: co_return true;
    case SendStatus::Closed: co_return false;
    case SendStatus::Full: break;
  }
  for (;;) {
    auto [ec, baton] = co_await core->async_wait_ready(false, asio::experimental::as_tuple(asio::use_awaitable));
    if (ec || co_await this_coro_cancelled()) co_return false;
    switch (core->try_send(item, true)) {
      case SendStatus::Sent: co_return true;
      case SendStatus::Closed: co_return false;
      case SendStatus::Full: break;
    }
  }
}

}  // namespace detail

// What bounds a channel, fixed by its type so that a send's signature says whether it can wait:
// a capacity given to create() (a send waits while the channel is full), none (a send never
// waits), or one value sent once (a single sender, used up by its send).
enum class ChannelKind { Bounded, Unbounded, Oneshot };

// A multi-producer, single-consumer FIFO channel. Senders are counted: receiving yields the items,
// then the end once every sender is gone (or the channel is closed) and nothing is left; a oneshot
// receiver thus gets the value, or nullopt when the sender is dropped unsent. Sending fails once
// the receiver is gone or closed; an item that is not sent is dropped.
template <class T, ChannelKind Kind>
class Channel {
  using Core = detail::ChannelCore<T>;
  static constexpr bool kOneshot = Kind == ChannelKind::Oneshot;

 public:
  class Sender {
   public:
    Sender(const Sender& other)
      requires(!kOneshot)
        : core_(other.core_) {
      if (core_) core_->add_sender();
    }
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender other) noexcept {
      std::swap(core_, other.core_);
      return *this;
    }
    ~Sender() { abandon(); }

    // False when the receiver is gone or closed, or when the wait for room is cancelled.
    asio::awaitable<bool> send(T item) const
      requires(Kind == ChannelKind::Bounded)
    {
      return detail::channel_send(core_, std::move(item));
    }
    // False when the receiver is gone or closed.
    bool send(T item) const
      requires(Kind == ChannelKind::Unbounded)
    {
      return core_->try_send(item) == SendStatus::Sent;
    }
    // False when the receiver is gone or the value was already sent.
    bool send(T value)
      requires kOneshot
    {
      if (!core_) return false;
      bool sent = core_->try_send(value) == SendStatus::Sent;
      abandon();
      return sent;
    }
    // Moves from `item` only on Sent.
    SendStatus try_send(T& item) const
      requires(!kOneshot)
    {
      return core_->try_send(item);
    }
    SendStatus try_send(T&& item) const
      requires(!kOneshot)
    {
      return core_->try_send(item);
    }
    // The receiver is gone or closed: nobody will look at what is sent.
    bool is_closed() const { return !core_ || core_->is_closed(); }

   private:
    friend class Channel;
    explicit Sender(std::shared_ptr<Core> core) : core_(std::move(core)) { core_->add_sender(); }
    void abandon() {
      if (auto core = std::move(core_)) core->drop_sender();
    }
    std::shared_ptr<Core> core_;
  };

  class Receiver {
   public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver other) noexcept {
      std::swap(core_, other.core_);
      return *this;
    }
    Receiver(const Receiver&) = delete;
    ~Receiver() {
      if (core_) core_->drop_receiver();
    }

    // The next item, or nullopt at the end of the stream or when the wait is cancelled (no item
    // is taken then).
    asio::awaitable<std::optional<T>> receive() const { return detail::channel_receive(core_); }
    std::optional<T> try_receive() const { return core_->try_receive(); }
    // Refuses further sends; queued items are still delivered.
    void close() const { core_->close(); }
    bool is_closed() const { return core_->is_closed(); }
    size_t size() const { return core_->size(); }
    size_t waiter_count() const { return core_->waiter_count(); }

   private:
    friend class Channel;
    explicit Receiver(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    std::shared_ptr<Core> core_;
  };

  static std::pair<Sender, Receiver> create(size_t capacity)
    requires(Kind == ChannelKind::Bounded)
  {
    return make(capacity);
  }
  static std::pair<Sender, Receiver> create()
    requires(Kind != ChannelKind::Bounded)
  {
    return make(kOneshot ? 1 : std::numeric_limits<size_t>::max());
  }

 private:
  static std::pair<Sender, Receiver> make(size_t capacity) {
    auto core = std::make_shared<Core>(capacity);
    return {Sender(core), Receiver(core)};
  }
};

template <class T>
using BoundedChannel = Channel<T, ChannelKind::Bounded>;
template <class T>
using UnboundedChannel = Channel<T, ChannelKind::Unbounded>;
template <class T>
using Oneshot = Channel<T, ChannelKind::Oneshot>;

}  // namespace tessark
