#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <asio.hpp>

namespace tessark {

// An io_context run by its own worker threads. Code can ask which runtime it runs on
// (Runtime::current()), and a plain thread can borrow one as its current runtime with Enter.
class Runtime {
 public:
  using Executor = asio::io_context::executor_type;

  // threads 0: one per processor.
  explicit Runtime(size_t threads = 0);
  // A runtime of one thread that starts no worker: whoever drives its context (under Drive) is its
  // worker, one thread at a time.
  struct Driven {};
  explicit Runtime(Driven);
  // Shuts down. From one of its own workers the threads are detached instead of joined and the
  // io_context lives on until the last of them has left it.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Executor executor() const { return core_->ctx.get_executor(); }
  asio::io_context& context() const { return core_->ctx; }
  asio::strand<Executor> make_strand() const { return asio::make_strand(core_->ctx); }
  size_t thread_count() const { return thread_count_; }

  // Where a new task runs: a strand of its own, except that a runtime of one thread serialises its
  // work already and its tasks use its executor as it is (on which a transfer's completion can
  // resume them at once).
  asio::any_io_executor task_executor() const {
    if (thread_count_ == 1) return executor();
    return make_strand();
  }

  // Runs a task detached, on task_executor(). `task` is an awaitable<void> or a callable that
  // returns one (the callable is kept alive for the task's life, so lambda captures stay valid).
  // An exception escaping the task is reported on stderr and otherwise ignored.
  template <class Task>
  void spawn(Task&& task) const {
    asio::co_spawn(task_executor(), std::forward<Task>(task), &Runtime::report_task_end);
  }

  // The runtime of one thread whose worker the calling thread is, or nullptr: work there is
  // serialised already, and whatever that thread owns can be used without a hop.
  static Runtime* serial_here();
  // Whether work on `ctx` is serialised already: serial_here() runs it.
  static bool is_serial(const asio::io_context& ctx);

  // Stops the workers, drops tasks not yet run and joins the threads. Idempotent; safe from any
  // thread. Tasks still queued are destroyed when the Runtime itself is destroyed.
  void shutdown();
  bool is_shut_down() const;
  // True on the runtime's own worker threads (not on a thread that only entered it).
  bool running_in_this_thread() const;

  // The runtime whose worker (or Enter guard) the calling thread is in; nullptr elsewhere.
  static Runtime* current();

  class Enter {
   public:
    explicit Enter(Runtime& runtime);
    ~Enter();
    Enter(const Enter&) = delete;
    Enter& operator=(const Enter&) = delete;

   private:
    Runtime* previous_;
  };

  // Makes the calling thread the worker of a Driven runtime while it runs the runtime's context.
  class Drive {
   public:
    explicit Drive(Runtime& runtime);
    ~Drive();
    Drive(const Drive&) = delete;
    Drive& operator=(const Drive&) = delete;

   private:
    Enter enter_;
    const void* previous_worker_;
  };

  // Runs a task and waits for its result on the calling thread. nullopt when called from one of
  // this runtime's own workers (it could wait for itself), when the runtime is shut down, or when
  // the task ends with an exception or is dropped unfinished.
  template <class T>
  auto block_on(asio::awaitable<T> task) const
      -> std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>>;

 private:
  struct Core {
    explicit Core(int concurrency_hint) : ctx(concurrency_hint) {}
    asio::io_context ctx;
  };

  static void report_task_end(std::exception_ptr e);
  static void worker_main(Runtime* self, std::shared_ptr<Core> core);

  std::shared_ptr<Core> core_;
  size_t thread_count_;
  std::optional<asio::executor_work_guard<Executor>> work_;
  std::vector<std::thread> threads_;
  mutable std::mutex mu_;
  bool shut_down_ = false;
};

template <class T>
auto Runtime::block_on(asio::awaitable<T> task) const
    -> std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>> {
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  if (running_in_this_thread() || is_shut_down()) return std::nullopt;
  std::promise<std::optional<Value>> promise;
  auto future = promise.get_future();
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(make_strand(), std::move(task), [p = std::move(promise)](std::exception_ptr e) mutable {
      p.set_value(e ? std::nullopt : std::optional<Value>(std::monostate{}));
    });
  } else {
    asio::co_spawn(make_strand(), std::move(task), [p = std::move(promise)](std::exception_ptr e, T v) mutable {
      if (e) p.set_value(std::nullopt);
      else p.set_value(std::move(v));
    });
  }
  try {
    return future.get();
  } catch (const std::future_error&) {
    return std::nullopt;  // the task was destroyed unfinished
  }
}

}  // namespace tessark
