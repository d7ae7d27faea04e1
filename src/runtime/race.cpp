/*
 * Lets work run inside its caller's coroutine under a separate cancellation signal, and picks
 * executors and starting order for races. The probe finds the coroutine thread's cancellation
 * state, and BorrowedState swaps it until give_back restores it. Executors not recognised as
 * serial get a strand instead.
 */
#include "runtime/race.h"

#include <random>

#include "runtime/asio_private.h"
#include "runtime/runtime.h"

namespace tessark {

// Work run in place swaps the cancellation state of its coroutine thread, which asio keeps private.
namespace asio_private {

using Executor = asio::any_io_executor;
using EntryFrame = asio::detail::awaitable_frame<asio::detail::awaitable_thread_entry_point, Executor>;

struct AttachedThread {
  using type = asio::detail::awaitable_thread<Executor>* asio::detail::awaitable_frame_base<Executor>::*;
  friend type member_of(AttachedThread);
};
struct ThreadState {
  using type = asio::cancellation_state EntryFrame::*;
  friend type member_of(ThreadState);
};

// Access checks do not apply to explicit instantiation arguments, so private members can be named
// here.
template struct Expose<AttachedThread, &asio::detail::awaitable_frame_base<Executor>::attached_thread_>;
template struct Expose<ThreadState, &EntryFrame::cancellation_state_>;

}  // namespace asio_private

namespace detail {

using namespace asio_private;

// The state lives in the thread's entry frame, not in the awaiting frame, hence the detour through
// the attached thread.
asio::detail::awaitable_thread<Executor>* ThreadStateProbe::operator()(
    asio::detail::awaitable_frame_base<Executor>* frame) const {
  // Left attached: the thread resumes this frame at once.
  auto* thread = frame->*member_of(AttachedThread{});
  *out = &(thread->entry_point()->*member_of(ThreadState{}));
  return thread;
}

BorrowedState::BorrowedState(asio::cancellation_state& state, const std::shared_ptr<CancellableRun>& run)
    : state_(state), own_(state) {
  if (auto outer = own_.slot(); outer.is_connected()) {
    // The forwarder shares ownership of the run and emits on its executor, where the signal
    // belongs.
    outer.assign([run](asio::cancellation_type_t type) {
      asio::dispatch(run->executor, [run, type] { run->signal.emit(type); });
    });
  }
  // A state built from a slot alone passes only terminal cancellation by default; own_ already
  // holds the caller's.
  state_ = asio::cancellation_state(run->signal.slot());
}

void BorrowedState::give_back() {
  state_ = own_;
  // Also drops the forwarder's reference to the run.
  if (auto outer = own_.slot(); outer.is_connected()) outer.clear();
}

size_t race_pick(size_t n) {
  thread_local std::minstd_rand rng{std::random_device{}()};
  // Without the guard, n = 0 would wrap n - 1 to the largest size_t; n = 3 draws 0, 1 or 2.
  return n <= 1 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(rng);
}

}  // namespace detail

// target matches exact types only, so an unlisted serial executor yields false, which costs
// race_executor just an extra strand.
bool is_serial_executor(const asio::any_io_executor& ex) {
  if (ex.target<asio::strand<asio::io_context::executor_type>>() || ex.target<asio::strand<asio::any_io_executor>>())
    return true;
  using Tracked = asio::io_context::basic_executor_type<std::allocator<void>, 4>;
  if (auto* io = ex.target<asio::io_context::executor_type>(); io && Runtime::is_serial(io->context())) return true;
  if (auto* io = ex.target<Tracked>(); io && Runtime::is_serial(io->context())) return true;
  return false;
}

asio::any_io_executor race_executor(const asio::any_io_executor& ex) {
  return is_serial_executor(ex) ? ex : asio::make_strand(ex);
}

}  // namespace tessark
