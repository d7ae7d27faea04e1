#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <asio.hpp>

#include "runtime/oneshot.h"

namespace tessark {

// A concurrent cache keyed by text: at most `capacity` entries (the oldest write leaves first), each
// expiring a fixed time after it was written, with a single-flight get-or-compute. Internally
// synchronised; no lock is held while anything is awaited. Always held by shared_ptr (create()).
template <class V, class E>
class AsyncCache : public std::enable_shared_from_this<AsyncCache<V, E>> {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;
  using Outcome = std::expected<V, E>;
  using Compute = std::function<asio::awaitable<Outcome>()>;

  // Capacity 0 stores nothing; a time-to-live of 0 expires every entry at the moment of its write.
  static std::shared_ptr<AsyncCache> create(uint64_t capacity, Clock::duration ttl, Now now = {}) {
    return std::shared_ptr<AsyncCache>(new AsyncCache(capacity, ttl, now ? std::move(now) : Now(&Clock::now)));
  }

  std::optional<V> get(const std::string& key) {
    std::lock_guard lock(mu_);
    if (const Entry* e = find_live(key)) return e->value;
    return std::nullopt;
  }

  void insert(const std::string& key, V value) {
    std::lock_guard lock(mu_);
    store(key, std::move(value));
  }

  void remove(const std::string& key) {
    std::lock_guard lock(mu_);
    erase(key);
  }

  // Every entry present now is gone; computations already running no longer store their outcome,
  // and the next caller for their key starts a new one.
  void invalidate_all() {
    std::lock_guard lock(mu_);
    entries_.clear();
    order_.clear();
    flights_.clear();
    ++epoch_;
  }

  size_t size() {
    std::lock_guard lock(mu_);
    return entries_.size();
  }

  // Callers that joined the computation now running for the key (0 when none runs).
  size_t pending_callers(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = flights_.find(key);
    return it == flights_.end() ? 0 : it->second->waiters.size();
  }

  // The live entry, or the outcome of `compute`, run once for all callers that arrive while it runs.
  // The computation runs as a task of its own on the caller's executor, so a caller that is
  // cancelled (it then gets `abandoned`) neither stops it nor leaves the others waiting. A success
  // is stored before any caller is woken; a failure is stored nowhere.
  asio::awaitable<Outcome> get_or_compute(std::string key, Compute compute, E abandoned) {
    auto self = this->shared_from_this();
    auto [reply, answer] = Oneshot<Outcome>::create();
    std::shared_ptr<Flight> lead;
    {
      std::lock_guard lock(mu_);
      if (const Entry* e = find_live(key)) co_return e->value;
      auto& flight = flights_[key];
      if (!flight) {
        flight = std::make_shared<Flight>();
        flight->epoch = epoch_;
        lead = flight;
      }
      flight->waiters.push_back(std::move(reply));
    }
    if (lead) {
      auto executor = co_await asio::this_coro::executor;
      FlightEnd end(self, key, lead, abandoned);
      asio::co_spawn(executor, run_flight(std::move(end), std::move(compute)), asio::detached);
    }
    auto got = co_await answer.receive();
    if (!got) co_return std::unexpected(std::move(abandoned));
    co_return std::move(*got);
  }

 private:
  struct Entry {
    V value;
    Clock::time_point written;
    std::list<std::string>::iterator order;
  };
  struct Flight {
    uint64_t epoch = 0;
    std::vector<typename Oneshot<Outcome>::Sender> waiters;
  };

  // Ends a flight exactly once: with its outcome, or with `abandoned` when the task is destroyed
  // unfinished (its runtime shut down), so no caller waits forever.
  class FlightEnd {
   public:
    FlightEnd(std::shared_ptr<AsyncCache> cache, std::string key, std::shared_ptr<Flight> flight, E abandoned)
        : cache_(std::move(cache)), key_(std::move(key)), flight_(std::move(flight)), abandoned_(std::move(abandoned)) {}
    FlightEnd(FlightEnd&&) noexcept = default;
    FlightEnd(const FlightEnd&) = delete;
    ~FlightEnd() {
      if (cache_) finish(std::unexpected(abandoned_));
    }
    void finish(Outcome outcome) {
      auto cache = std::exchange(cache_, nullptr);
      if (cache) cache->complete(key_, *flight_, std::move(outcome));
    }

   private:
    std::shared_ptr<AsyncCache> cache_;
    std::string key_;
    std::shared_ptr<Flight> flight_;
    E abandoned_;
  };

  AsyncCache(uint64_t capacity, Clock::duration ttl, Now now) : capacity_(capacity), ttl_(ttl), now_(std::move(now)) {}

  static asio::awaitable<void> run_flight(FlightEnd end, Compute compute) {
    std::optional<Outcome> outcome;
    try {
      outcome.emplace(co_await compute());
    } catch (...) {
    }
    if (outcome) end.finish(std::move(*outcome));
  }

  void complete(const std::string& key, Flight& flight, Outcome outcome) {
    std::vector<typename Oneshot<Outcome>::Sender> waiters;
    {
      std::lock_guard lock(mu_);
      if (flight.epoch == epoch_) {
        if (outcome) store(key, *outcome);
        auto it = flights_.find(key);
        if (it != flights_.end() && it->second.get() == &flight) flights_.erase(it);
      }
      waiters.swap(flight.waiters);
    }
    for (auto& w : waiters) w.send(outcome);
  }

  // Called with mu_ held.
  const Entry* find_live(const std::string& key) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return nullptr;
    if (expired(it->second, now_())) {
      erase_at(it);
      return nullptr;
    }
    return &it->second;
  }

  bool expired(const Entry& e, Clock::time_point now) const {
    auto age = now > e.written ? now - e.written : Clock::duration::zero();
    return age >= ttl_;
  }

  void erase(const std::string& key) {
    if (auto it = entries_.find(key); it != entries_.end()) erase_at(it);
  }

  void erase_at(typename std::unordered_map<std::string, Entry>::iterator it) {
    order_.erase(it->second.order);
    entries_.erase(it);
  }

  void store(const std::string& key, V value) {
    if (capacity_ == 0) return;
    auto now = now_();
    erase(key);
    if (entries_.size() >= capacity_) {
      for (auto it = order_.begin(); it != order_.end() && entries_.size() >= capacity_;) {
        auto e = entries_.find(*it);
        ++it;
        if (expired(e->second, now)) erase_at(e);
      }
      while (entries_.size() >= capacity_) erase_at(entries_.find(order_.front()));
    }
    order_.push_back(key);
    entries_.emplace(key, Entry{std::move(value), now, std::prev(order_.end())});
  }

  const uint64_t capacity_;
  const Clock::duration ttl_;
  const Now now_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
  std::list<std::string> order_;  // keys, oldest write first
  std::unordered_map<std::string, std::shared_ptr<Flight>> flights_;
  uint64_t epoch_ = 0;
};

}  // namespace tessark
