#pragma once

#include <future>

#include <asio.hpp>

#include "runtime/runtime.h"

namespace tessark {

// Holds the only worker of a runtime, so that several wake-ups are pending together when it
// resumes: the "at the same moment" cases of the primitives, made deterministic.
class PausedWorker {
 public:
  explicit PausedWorker(Runtime& rt) {
    std::promise<void> running;
    asio::post(rt.executor(), [&running, released = released_.get_future().share()] {
      running.set_value();
      released.wait();
    });
    running.get_future().wait();
  }
  ~PausedWorker() { released_.set_value(); }
  PausedWorker(const PausedWorker&) = delete;
  PausedWorker& operator=(const PausedWorker&) = delete;

 private:
  std::promise<void> released_;
};

}  // namespace tessark
