#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include <asio.hpp>

#include "runtime/wait_node.h"

namespace tessark {

// A watch channel of one boolean, false at the start: the sender sets it, the receiver reads the
// latest value and waits for changes. Every set counts as a change, even to the value it had.
class WatchedFlag {
  struct State;

 public:
  class Sender {
   public:
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept;
    ~Sender();  // ends the receiver's wait for changes

    void send(bool value) const;
    // Whether the receiver still holds its side.
    bool receiver_alive() const;

   private:
    friend class WatchedFlag;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
    void close();
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept;
    ~Receiver();

    bool value() const;
    // True once the flag was set after the last change seen here; false when the sender is gone
    // or the wait is cancelled.
    asio::awaitable<bool> changed();

   private:
    friend class WatchedFlag;
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
    void release();
    // Under the lock: takes an unseen change, if any.
    bool take_change();
    std::shared_ptr<State> state_;
    uint64_t seen_ = 0;
  };

  static std::pair<Sender, Receiver> create();

 private:
  struct State {
    std::mutex mu;
    bool value = false;
    uint64_t version = 0;
    bool sender_gone = false;
    bool receiver_gone = false;
    detail::WaitQueue waiters;
  };

  static void wake_all(State& state);
};

}  // namespace tessark
