#pragma once

#include <chrono>

namespace tessark {

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// How long an idle thread waits awake for new work before it sleeps: waking a sleeping thread costs
// tens of microseconds, more than a short request's own work. The full time again after work that
// came soon; half as long after work that kept the thread asleep long, so a thread serving slow
// peers mostly sleeps. One thread only.
class IdleSpin {
 public:
  using Clock = std::chrono::steady_clock;

  explicit IdleSpin(std::chrono::microseconds ceiling)
      : ceiling_(std::chrono::duration_cast<Clock::duration>(ceiling)), budget_(ceiling_) {}

  // Polls `ready` until it says yes (true) or the time is up (false); reads the clock only every
  // `polls_per_clock_read` polls.
  template <class Ready>
  bool spin(Ready&& ready, int polls_per_clock_read) {
    idle_from_ = Clock::now();
    if (budget_.count() <= 0) return false;
    const auto until = idle_from_ + budget_;
    for (int i = 1;; ++i) {
      if (ready()) {
        budget_ = ceiling_;
        return true;
      }
      if (i % polls_per_clock_read == 0 && Clock::now() >= until) return false;
      cpu_relax();
    }
  }

  // After the sleep that followed a spin that gave up.
  void woke() {
    if (Clock::now() - idle_from_ < 2 * ceiling_) budget_ = ceiling_;
    else budget_ /= 2;
  }

 private:
  Clock::duration ceiling_;
  Clock::duration budget_;
  Clock::time_point idle_from_{};
};

}  // namespace tessark
