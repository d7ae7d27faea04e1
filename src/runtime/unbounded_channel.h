#pragma once

#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include <asio.hpp>

#include "runtime/channel_core.h"

namespace tessark {

// A multi-producer, single-consumer FIFO channel without a bound: sending never waits. Receiving
// yields the items, then the end once every sender is gone or the channel is closed and nothing
// is left; items queued before a close are still delivered.
template <class T>
class UnboundedChannel {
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

    // False (the item dropped) when the receiver is gone or closed.
    bool send(T item) const { return core_->try_send(item) == SendStatus::Sent; }
    bool is_closed() const { return core_->is_closed(); }

   private:
    friend class UnboundedChannel;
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

    asio::awaitable<std::optional<T>> receive() const { return detail::channel_receive(core_); }
    std::optional<T> try_receive() const { return core_->try_receive(); }
    void close() const { core_->close(); }
    bool is_closed() const { return core_->is_closed(); }
    size_t size() const { return core_->size(); }
    size_t waiter_count() const { return core_->waiter_count(); }

   private:
    friend class UnboundedChannel;
    explicit Receiver(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    std::shared_ptr<Core> core_;
  };

  static std::pair<Sender, Receiver> create() {
    auto core = std::make_shared<Core>(std::numeric_limits<size_t>::max());
    return {Sender(core), Receiver(core)};
  }
};

}  // namespace tessark
