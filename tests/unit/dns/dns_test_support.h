#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dns/caching_resolver.h"
#include "runtime/oneshot.h"
#include "runtime/runtime.h"

namespace tessark::testing {

inline AddressList ips(std::initializer_list<const char*> texts) {
  AddressList out;
  for (const char* t : texts) out.push_back(asio::ip::make_address(t));
  return out;
}

inline AddressList sorted(AddressList a) {
  std::sort(a.begin(), a.end());
  return a;
}

// Starts one resolution on the runtime; the future holds its result.
inline std::future<Result<AddressList>> start_resolve(Runtime& rt, std::shared_ptr<DnsResolver> resolver,
                                                      std::string host) {
  auto promise = std::make_shared<std::promise<Result<AddressList>>>();
  auto future = promise->get_future();
  rt.spawn([resolver, host, promise]() -> asio::awaitable<void> {
    promise->set_value(co_await resolver->resolve(host));
  });
  return future;
}

inline Result<AddressList> resolve_now(Runtime& rt, const std::shared_ptr<DnsResolver>& resolver,
                                       const std::string& host) {
  auto f = start_resolve(rt, resolver, host);
  if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "resolution of " << host << " did not end";
    return fail(TessarkError::internal("hung"));
  }
  return f.get();
}

// Polls a condition that another thread makes true; false when it never does.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A monotonic clock that moves only when told to.
class ManualClock {
 public:
  std::chrono::steady_clock::time_point now() const { return base_ + std::chrono::nanoseconds(offset_.load()); }
  void advance(std::chrono::nanoseconds d) { offset_ += d.count(); }
  std::function<std::chrono::steady_clock::time_point()> fn() {
    return [this] { return now(); };
  }

 private:
  std::chrono::steady_clock::time_point base_ = std::chrono::steady_clock::now();
  std::atomic<int64_t> offset_{0};
};

// A stub resolver the test answers by hand, for orderings a real server cannot be made to produce.
// With `automatic` set, every lookup is answered at once with it.
class ScriptedUpstream final : public Upstream {
 public:
  asio::awaitable<UpstreamAnswer> lookup(std::string host) override {
    auto [reply, answer] = Oneshot<UpstreamAnswer>::create();
    {
      std::lock_guard lock(mu_);
      ++lookups_;
      hosts_.push_back(host);
      if (automatic_) co_return *automatic_;
      pending_.push_back(std::move(reply));
    }
    cv_.notify_all();
    auto got = co_await answer.receive();
    co_return got ? std::move(*got) : std::unexpected(std::string("scripted lookup abandoned"));
  }
  void clear_cache() override { ++clears; }

  void set_automatic(std::optional<UpstreamAnswer> a) {
    std::lock_guard lock(mu_);
    automatic_ = std::move(a);
  }
  // Waits for the oldest unanswered lookup and answers it; false when none came.
  bool answer(UpstreamAnswer a) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::seconds(20), [&] { return !pending_.empty(); })) return false;
    auto reply = std::move(pending_.front());
    pending_.pop_front();
    lock.unlock();
    reply.send(std::move(a));
    return true;
  }
  bool wait_pending(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return pending_.size() >= n; });
  }
  int lookups() const {
    std::lock_guard lock(mu_);
    return lookups_;
  }
  size_t pending() const {
    std::lock_guard lock(mu_);
    return pending_.size();
  }

  std::atomic<int> clears{0};

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Oneshot<UpstreamAnswer>::Sender> pending_;
  std::optional<UpstreamAnswer> automatic_;
  std::vector<std::string> hosts_;
  int lookups_ = 0;
};

}  // namespace tessark::testing
