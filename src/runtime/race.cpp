#include "runtime/race.h"

#include <random>

#include "runtime/runtime.h"

namespace tessark {

namespace detail {

size_t race_pick(size_t n) {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return n <= 1 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(rng);
}

}  // namespace detail

asio::any_io_executor race_executor(const asio::any_io_executor& ex) {
  if (ex.target<asio::strand<asio::io_context::executor_type>>() || ex.target<asio::strand<asio::any_io_executor>>())
    return ex;
  using Tracked = asio::io_context::basic_executor_type<std::allocator<void>, 4>;
  if (auto* io = ex.target<asio::io_context::executor_type>(); io && Runtime::is_serial(io->context())) return ex;
  if (auto* io = ex.target<Tracked>(); io && Runtime::is_serial(io->context())) return ex;
  return asio::make_strand(ex);
}

}  // namespace tessark
