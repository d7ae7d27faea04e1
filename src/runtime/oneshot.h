#pragma once

#include <memory>
#include <optional>
#include <utility>

#include <asio.hpp>

#include "runtime/channel_core.h"

namespace tessark {

// A one-shot reply. The receiver gets the value, or nullopt when the sender is dropped unsent.
template <class T>
class Oneshot {
  using Core = detail::ChannelCore<T>;

 public:
  class Sender {
   public:
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender other) noexcept {
      std::swap(core_, other.core_);
      return *this;
    }
    Sender(const Sender&) = delete;
    ~Sender() { abandon(); }

    // False (the value dropped) when the receiver is gone or the value was already sent.
    bool send(T value) {
      if (!core_) return false;
      bool sent = core_->try_send(value) == SendStatus::Sent;
      abandon();
      return sent;
    }
    // The receiver is gone: nobody will look at a reply.
    bool is_closed() const { return !core_ || core_->is_closed(); }

   private:
    friend class Oneshot;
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

    // The value; nullopt when the sender was dropped unsent or the wait was cancelled.
    asio::awaitable<std::optional<T>> receive() const { return detail::channel_receive(core_); }
    std::optional<T> try_receive() const { return core_->try_receive(); }

   private:
    friend class Oneshot;
    explicit Receiver(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    std::shared_ptr<Core> core_;
  };

  static std::pair<Sender, Receiver> create() {
    auto core = std::make_shared<Core>(1);
    return {Sender(core), Receiver(core)};
  }
};

}  // namespace tessark
