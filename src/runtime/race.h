#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/recycling_allocator.hpp>

#include "runtime/cancellation_token.h"
#include "runtime/wait_node.h"

namespace tessark {

template <class T>
using RaceValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// Whether the executor already runs one handler at a time (a strand, a single-threaded runtime).
bool is_serial_executor(const asio::any_io_executor& ex);

// The executor itself when it already serialises its work, else a new strand over it.
asio::any_io_executor race_executor(const asio::any_io_executor& ex);

namespace detail {

// A random index below n, for the order in which racing branches get their first chance.
size_t race_pick(size_t n);

template <size_t N>
struct RaceCore {
  explicit RaceCore(asio::any_io_executor ex) : strand(std::move(ex)) {}

  // Runs on the strand, in the same turn in which the branch's work produced its result, so a
  // branch that loses has been told so (its cancellation slot fired) before it can take anything.
  bool commit(size_t index) {
    if (decided) return false;
    decided = true;
    for (size_t i = 0; i < N; ++i)
      if (i != index) signals[i].emit(asio::cancellation_type::terminal);
    return true;
  }

  void branch_done() {
    if (--outstanding != 0) return;
    TypedNode<std::monostate>* node;
    {
      std::lock_guard lock(mu);
      node = take_front_as<std::monostate>(caller);
    }
    // None when the caller's runtime has withdrawn it: nobody is left to tell.
    if (node) node->deliver({}, {});
  }

  asio::any_io_executor strand;
  std::array<asio::cancellation_signal, N> signals;
  bool decided = false;
  size_t outstanding = N;
  std::exception_ptr error;
  std::mutex mu;
  WaitQueue caller;  // the waiting caller until the last branch ends; guarded by mu
};

template <size_t I, class T, class Core, class Result>
asio::awaitable<void> race_branch(std::shared_ptr<Core> core, asio::awaitable<T> work, Result* result,
                                  bool wait_a_turn) {
  try {
    if (wait_a_turn) co_await asio::post(core->strand, asio::use_awaitable);
    // Decided before this branch even started (a sibling finished at once): do not start the work.
    if (core->decided) co_return;
    if constexpr (std::is_void_v<T>) {
      co_await std::move(work);
      if (core->commit(I)) result->emplace(std::in_place_index<I>);
    } else {
      auto value = co_await std::move(work);
      if (core->commit(I)) result->emplace(std::in_place_index<I>, std::move(value));
    }
  } catch (...) {
    if (core->commit(I)) core->error = std::current_exception();
  }
}

template <class... Ts, size_t... I>
asio::awaitable<std::variant<RaceValue<Ts>...>> first_of_impl(std::index_sequence<I...>,
                                                              asio::awaitable<Ts>... works) {
  constexpr size_t N = sizeof...(Ts);
  using Variant = std::variant<RaceValue<Ts>...>;
  auto ex = race_executor(co_await asio::this_coro::executor);
  auto core = std::make_shared<RaceCore<N>>(ex);
  std::optional<Variant> result;
  const size_t favoured = race_pick(N);

  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(asio::error_code, std::monostate)>(
      [&](auto handler) {
        // The caller's wait is registered with its runtime: the core holds the caller and the caller
        // the core, and only withdrawing the wait when that runtime goes away breaks the cycle.
        auto* node = make_unhooked_wait<std::monostate>(std::move(handler), core, &core->mu);
        if (!node) return;  // our frame is gone with the handler
        auto outer_slot = asio::get_associated_cancellation_slot(node->handler());
        if (outer_slot.is_connected()) {
          outer_slot.assign([weak = std::weak_ptr<RaceCore<N>>(core)](asio::cancellation_type_t type) {
            if (auto c = weak.lock())
              asio::dispatch(c->strand, [c, type] {
                for (auto& s : c->signals) s.emit(type);
              });
          });
        }
        {
          std::lock_guard lock(core->mu);
          core->caller.push_back(node);
        }
        (asio::co_spawn(core->strand,
                        race_branch<I>(core, std::move(works), &result, I != favoured),
                        asio::bind_cancellation_slot(core->signals[I].slot(),
                                                     [core](std::exception_ptr) { core->branch_done(); })),
         ...);
      },
      asio::use_awaitable);

  if (core->error) std::rethrow_exception(core->error);
  co_return std::move(*result);
}

}  // namespace detail

// Runs the awaitables side by side and reports the first to finish: the variant's index says which.
// The others are cancelled through their cancellation slots and awaited, so whatever they held is
// released before this returns; a value a loser still produced is destroyed (a permit goes back).
// Ties at the start are broken at random. All branches run serialised on one strand; branches
// must honour terminal cancellation. An exception of the winner is rethrown.
template <class... Ts>
asio::awaitable<std::variant<RaceValue<Ts>...>> first_of(asio::awaitable<Ts>... works) {
  return detail::first_of_impl(std::index_sequence_for<Ts...>{}, std::move(works)...);
}

// Who decided a race of work against what may call it off: the work's end, one of the two tokens
// (race_with_tokens), or the time limit (with_timeout_ms).
enum class RaceWinner : uint8_t { Work, Token, OtherToken, TimeLimit };

template <class T>
struct RaceOutcome {
  RaceWinner winner;
  std::optional<RaceValue<T>> value;  // set when the work won
  bool cancelled() const { return winner != RaceWinner::Work; }
};

namespace detail {

// A run of one piece of work that something else may call off: token watches, a timer, the
// caller's own cancellation. The first to claim the outcome decides it; whoever calls the work off
// cancels it on the work's executor, and the work is still awaited to its end.
struct CancellableRun {
  // No winner yet.
  static constexpr RaceWinner kUndecided = static_cast<RaceWinner>(0xff);

  // On the caller's executor: the work runs in place when that executor is serial.
  explicit CancellableRun(const asio::any_io_executor& caller)
      : in_place(is_serial_executor(caller)), executor(in_place ? caller : asio::make_strand(caller)) {}

  bool claim(RaceWinner winner) {
    RaceWinner expected = kUndecided;
    return outcome.compare_exchange_strong(expected, winner, std::memory_order_acq_rel);
  }
  RaceWinner decided() const { return outcome.load(std::memory_order_acquire); }
  // On the executor.
  void call_off(RaceWinner winner) {
    if (claim(winner)) signal.emit(asio::cancellation_type::terminal);
  }
  // Any thread.
  static void call_off_later(const std::shared_ptr<CancellableRun>& run, RaceWinner winner) {
    asio::post(run->executor, [run, winner] { run->call_off(winner); });
  }

  const bool in_place;
  asio::any_io_executor executor;
  asio::cancellation_signal signal;  // on the executor
  std::atomic<RaceWinner> outcome{kUndecided};
};

// The cancellation state of the coroutine thread that awaits this: asio gives inner operations
// the thread's one state, so work run in place is given a state of its own by swapping it.
struct ThreadStateProbe {
  asio::cancellation_state** out;
  asio::detail::awaitable_thread<asio::any_io_executor>* operator()(
      asio::detail::awaitable_frame_base<asio::any_io_executor>* frame) const;
};

// While work runs in place, the thread's state is one fed by the run's signal; what the thread's
// own state receives (the caller's cancellation) is passed on to it.
class BorrowedState {
 public:
  BorrowedState(asio::cancellation_state& state, const std::shared_ptr<CancellableRun>& run);
  void give_back();

 private:
  asio::cancellation_state& state_;
  asio::cancellation_state own_;
};

// Completes the waiting coroutine, first taking our forwarder out of its cancellation slot.
template <class Handler>
struct SlotClearingHandler {
  Handler handler;
  asio::cancellation_slot outer;
  using executor_type = asio::associated_executor_t<Handler>;
  using allocator_type = asio::associated_allocator_t<Handler>;
  executor_type get_executor() const noexcept { return asio::get_associated_executor(handler); }
  allocator_type get_allocator() const noexcept { return asio::get_associated_allocator(handler); }
  template <class... Args>
  void operator()(Args&&... args) {
    if (outer.is_connected()) outer.clear();
    std::move(handler)(std::forward<Args>(args)...);
  }
};

// co_spawn needs a default-constructible result.
template <class T>
asio::awaitable<std::optional<RaceValue<T>>> optional_result(asio::awaitable<T> work) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(work);
    co_return std::monostate{};
  } else {
    co_return co_await std::move(work);
  }
}

// Spawns the work on the run's executor under its signal, with the caller's own cancellation
// passed on: for callers on an executor that is not serial.
template <class T>
asio::awaitable<std::tuple<std::exception_ptr, std::optional<RaceValue<T>>>> run_spawned(
    std::shared_ptr<CancellableRun> run, asio::awaitable<T> work) {
  using Value = std::optional<RaceValue<T>>;
  return asio::async_initiate<const asio::experimental::as_tuple_t<asio::use_awaitable_t<>>&,
                              void(std::exception_ptr, Value)>(
      [run](auto handler, asio::awaitable<T> work) {
        auto outer = asio::get_associated_cancellation_slot(handler);
        if (outer.is_connected()) {
          outer.assign([run](asio::cancellation_type_t type) {
            asio::dispatch(run->executor, [run, type] { run->signal.emit(type); });
          });
        }
        asio::co_spawn(run->executor, optional_result(std::move(work)),
                       asio::bind_cancellation_slot(
                           run->signal.slot(), SlotClearingHandler<decltype(handler)>{std::move(handler), outer}));
      },
      asio::experimental::as_tuple(asio::use_awaitable), std::move(work));
}

// Runs the work under the run's signal, with the caller's own cancellation passed on, and claims
// the outcome for the work if nobody called it off first; the value is set only when the work won.
// `Guard` is made from the run and `args` before the work starts and ends after it: it arms what may
// call the work off, and may decide the run at once, in which case the work is not started.
template <class T, class Guard, class... Args>
asio::awaitable<RaceOutcome<T>> run_called_off(asio::awaitable<T> work, Args... args) {
  // One run a race: from the thread's recycled blocks rather than the heap.
  auto run = std::allocate_shared<CancellableRun>(asio::recycling_allocator<CancellableRun>(),
                                                  co_await asio::this_coro::executor);
  Guard guard(run, args...);  // ends before `run`
  if (run->decided() != CancellableRun::kUndecided) co_return RaceOutcome<T>{run->decided(), std::nullopt};
  std::exception_ptr error;
  RaceOutcome<T> outcome{RaceWinner::Work, std::nullopt};
  if (run->in_place) {
    // No spawn: the work runs in this coroutine's thread, which lends it a state of the run's.
    asio::cancellation_state* state = nullptr;
    co_await ThreadStateProbe{&state};
    BorrowedState borrowed(*state, run);
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(work);
        outcome.value.emplace();
      } else {
        outcome.value.emplace(co_await std::move(work));
      }
    } catch (...) {
      error = std::current_exception();
    }
    borrowed.give_back();
  } else {
    auto spawned = run_spawned(run, std::move(work));
    std::tie(error, outcome.value) = co_await std::move(spawned);
  }
  if (!run->claim(RaceWinner::Work)) co_return RaceOutcome<T>{run->decided(), std::nullopt};
  if (error) std::rethrow_exception(error);
  co_return outcome;
}

// The two tokens of race_with_tokens, watched with callbacks; one given twice is watched once.
class TokenWatches {
 public:
  TokenWatches(std::shared_ptr<CancellableRun>& run, const CancellationToken& token, const CancellationToken& other) {
    if (token.is_cancelled()) {
      run->claim(RaceWinner::Token);
    } else if (other.is_cancelled()) {
      run->claim(RaceWinner::OtherToken);
    } else {
      first_.emplace(token, &on_token, &run);
      if (!other.same_as(token)) second_.emplace(other, &on_other, &run);
    }
  }

 private:
  static void on_token(void* run) {
    CancellableRun::call_off_later(*static_cast<std::shared_ptr<CancellableRun>*>(run), RaceWinner::Token);
  }
  static void on_other(void* run) {
    CancellableRun::call_off_later(*static_cast<std::shared_ptr<CancellableRun>*>(run), RaceWinner::OtherToken);
  }
  std::optional<CancellationToken::Watch> first_;
  std::optional<CancellationToken::Watch> second_;
};

}  // namespace detail

// Runs `work` unless one of the two tokens is cancelled first (the request's token and the
// client's root token). Exactly one outcome is reported; work that lost is cancelled through its
// cancellation slot and awaited, so what it held is released before this returns. A token
// cancelled before the start wins without the work being started.
template <class T>
asio::awaitable<RaceOutcome<T>> race_with_tokens(asio::awaitable<T> work, CancellationToken token,
                                                 CancellationToken other) {
  // Tokens are watched with callbacks rather than racing coroutines: in the common case nothing
  // is cancelled, and on a serial executor nothing is spawned.
  return detail::run_called_off<T, detail::TokenWatches>(std::move(work), std::move(token), std::move(other));
}

}  // namespace tessark
