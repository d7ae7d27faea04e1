#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include <asio.hpp>

#include "runtime/channel_core.h"

namespace tessark {

// A multi-producer, single-consumer FIFO channel holding at most `capacity` items. Sending waits
// while it is full and fails once the receiver is gone or closed; receiving yields the items,
// then the end once every sender is gone (or the channel is closed) and nothing is left.
template <class T>
class BoundedChannel {
  using Core = detail::ChannelCore<T>;

 public:
  class Sender {
   public:
    Sender(const Sender& other) : core_(other.core_) {
      if (core_) core_->add_sender();
    }
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender other) noexcept {
      std::swap(core_, other.core_);
      return *this;
    }
    ~Sender() {
      if (core_) core_->drop_sender();
    }

    // False when the receiver is gone or closed, or when the wait for room is cancelled; the item
    // is then not sent (and is dropped).
    asio::awaitable<bool> send(T item) const { return detail::channel_send(core_, std::move(item)); }
    // Moves from `item` only on Sent.
    SendStatus try_send(T& item) const { return core_->try_send(item); }
    SendStatus try_send(T&& item) const { return core_->try_send(item); }
    bool is_closed() const { return core_->is_closed(); }

   private:
    friend class BoundedChannel;
    explicit Sender(std::shared_ptr<Core> core) : core_(std::move(core)) { core_->add_sender(); }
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
    size_t size() const { return core_->size(); }
    size_t waiter_count() const { return core_->waiter_count(); }

   private:
    friend class BoundedChannel;
    explicit Receiver(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    std::shared_ptr<Core> core_;
  };

  static std::pair<Sender, Receiver> create(size_t capacity) {
    auto core = std::make_shared<Core>(capacity);
    return {Sender(core), Receiver(core)};
  }
};

}  // namespace tessark
