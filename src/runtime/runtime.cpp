#include "runtime/runtime.h"

#include <algorithm>
#include <cstdio>

namespace tessark {

namespace {
thread_local Runtime* t_current = nullptr;
// Identity of the runtime whose worker this thread is (its core), distinct from Enter.
thread_local const void* t_worker_of = nullptr;
}  // namespace

Runtime::Runtime(size_t threads) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  thread_count_ = threads;
  core_ = std::make_shared<Core>(static_cast<int>(threads));
  work_.emplace(core_->ctx.get_executor());
  threads_.reserve(threads);
  // Each worker keeps the io_context alive: a Runtime destroyed on one of its workers leaves them
  // running until they notice the stop.
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this, core = core_] { worker_main(this, core); });
}

Runtime::Runtime(Driven) : thread_count_(1) {
  core_ = std::make_shared<Core>(1);
  work_.emplace(core_->ctx.get_executor());
}

void Runtime::worker_main(Runtime* self, std::shared_ptr<Core> core) {
  t_current = self;
  t_worker_of = core.get();
  core->ctx.run();
  t_current = nullptr;
  t_worker_of = nullptr;
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    if (shut_down_) return;
    shut_down_ = true;
    threads.swap(threads_);
  }
  work_.reset();
  core_->ctx.stop();
  const bool on_own_worker = running_in_this_thread();
  for (auto& t : threads) {
    if (on_own_worker) t.detach();
    else t.join();
  }
  if (on_own_worker) {
    // This thread goes on running the handler that shut us down; it must not see us any more.
    t_current = nullptr;
  }
}

bool Runtime::is_shut_down() const {
  std::lock_guard lock(mu_);
  return shut_down_;
}

bool Runtime::running_in_this_thread() const { return t_worker_of == core_.get(); }

Runtime* Runtime::current() { return t_current; }

Runtime* Runtime::serial_here() {
  Runtime* r = t_current;
  return r != nullptr && r->thread_count_ == 1 && r->running_in_this_thread() ? r : nullptr;
}

bool Runtime::is_serial(const asio::io_context& ctx) {
  // Asked from work running on the context, so the calling thread's runtime is the one to check.
  const Runtime* r = serial_here();
  return r != nullptr && &r->core_->ctx == &ctx;
}

Runtime::Enter::Enter(Runtime& runtime) : previous_(t_current) { t_current = &runtime; }
Runtime::Enter::~Enter() { t_current = previous_; }

Runtime::Drive::Drive(Runtime& runtime) : enter_(runtime), previous_worker_(t_worker_of) {
  t_worker_of = runtime.core_.get();
}
Runtime::Drive::~Drive() { t_worker_of = previous_worker_; }

void Runtime::report_task_end(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    std::fprintf(stderr, "tessark: task ended with an exception: %s\n", ex.what());
  } catch (...) {
    std::fprintf(stderr, "tessark: task ended with an unknown exception\n");
  }
}

}  // namespace tessark
