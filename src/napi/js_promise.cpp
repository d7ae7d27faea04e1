/*
 * Settles JavaScript promises from whichever thread a result ends on. JsPromise::create takes the
 * environment's shared Channel, kept in ModuleEnv, and counts the new promise as pending. settle()
 * then either runs the maker at once, when the JavaScript thread's loop is being driven, or queues
 * a Settlement through the thread-safe function; both roads end in settle_with, which counts the
 * promise off and resolves or rejects it. A null deferred_ marks a JsPromise as settled or moved
 * from.
 */
#include "napi/js_promise.h"

#include <exception>
#include <memory>
#include <string>

#include "napi/js_loop.h"
#include "napi/module_env.h"

namespace tessark::napi {

class JsPromise::Channel {
 public:
  static JsResult<std::shared_ptr<Channel>> create(napi_env env);

  ThreadsafeFunction function;
  // Compared on any thread in settles_here, so it must not change after construction.
  napi_env env;
  size_t pending = 0;  // JavaScript thread only

  // JavaScript thread only: the loop stays open while a promise is pending.
  void opened(napi_env env) {
    // Only the edges matter: with two promises the count goes 0, 1, 2, 1, 0, with one ref at the
    // first step and one unref at the last.
    if (pending++ == 0) function.ref(env);
  }
  void closed(napi_env env) {
    // The check against zero keeps the unsigned count from wrapping.
    if (pending > 0 && --pending == 0) function.unref(env);
  }

 private:
  Channel(ThreadsafeFunction f, napi_env e) : function(std::move(f)), env(e) {}
};

namespace {

constexpr char kResourceName[] = "tessark.promise";

struct Settlement {
  std::shared_ptr<JsPromise::Channel> channel;
  napi_deferred deferred;
  JsPromise::Settle make;
};

// On the JavaScript thread: makes the value and settles with it.
template <class Make>
void settle_with(napi_env env, JsPromise::Channel& channel, napi_deferred deferred, Make&& make) {
  // Counted off before `make` runs, so no outcome below can leave the event loop held open.
  channel.closed(env);
  // This initial error is what remains when the catch-all below swallows an exception of unknown
  // type.
  JsResult<napi_value> value = js_fail(napi_generic_failure, "internal error: unknown exception");
  try {
    value = make(env);
  } catch (const std::exception& e) {
    value = js_fail(napi_generic_failure, std::string("internal error: ") + e.what());
  } catch (...) {
  }
  // A success that carries a null value cannot be resolved with and is rejected below instead.
  if (value && *value != nullptr) {
    napi_resolve_deferred(env, deferred, *value);
    return;
  }
  napi_value reason = take_exception_or_error(
      env, value ? JsError{napi_generic_failure, "Failed to create the result value"} : value.error());
  if (reason == nullptr) napi_get_undefined(env, &reason);
  napi_reject_deferred(env, deferred, reason);
}

void settle_on_js_thread(napi_env env, napi_value, void*, void* data) {
  // Takes ownership back before the environment is checked, so the item is freed during teardown
  // as well.
  std::unique_ptr<Settlement> item(static_cast<Settlement*>(data));
  // A null environment means it is being torn down: nobody is left to see the promise.
  if (env == nullptr || item == nullptr) return;
  settle_with(env, *item->channel, item->deferred, item->make);
}

JsResult<std::shared_ptr<JsPromise::Channel>> channel_of(napi_env env) {
  ModuleEnv* module = ModuleEnv::of(env);
  if (module == nullptr) return js_fail(napi_generic_failure, "The module is not registered in this environment");
  auto& slot = module->promise_channel();
  // A failed creation leaves the slot empty, so the next promise tries again.
  if (!slot) {
    auto made = JsPromise::Channel::create(env);
    if (!made) return std::unexpected(std::move(made.error()));
    slot = std::move(*made);
  }
  return slot;
}

}  // namespace

JsResult<std::shared_ptr<JsPromise::Channel>> JsPromise::Channel::create(napi_env env) {
  auto function = ThreadsafeFunction::create(env, nullptr, kResourceName, nullptr, &settle_on_js_thread);
  if (!function) return std::unexpected(std::move(function.error()));
  // Idle until the first promise: an unused module must not keep the process alive.
  function->unref(env);
  // The constructor is private, which rules out std::make_shared.
  return std::shared_ptr<Channel>(new Channel(std::move(*function), env));
}

JsResult<std::pair<napi_value, JsPromise>> JsPromise::create(napi_env env) {
  auto channel = channel_of(env);
  if (!channel) return std::unexpected(std::move(channel.error()));
  napi_value promise = nullptr;
  napi_deferred deferred = nullptr;
  const napi_status status = napi_create_promise(env, &deferred, &promise);
  // The promise is counted only past this check, so a failure leaves the pending count unchanged.
  if (status != napi_ok) return js_fail(status, "Failed to create a promise");
  (*channel)->opened(env);
  return std::pair<napi_value, JsPromise>{promise, JsPromise(std::move(*channel), deferred)};
}

JsPromise& JsPromise::operator=(JsPromise&& other) noexcept {
  if (this != &other) {
    // Overwriting an unsettled deferred would leave its promise pending and its count never taken
    // back.
    if (deferred_) reject(JsError{napi_generic_failure, "the operation ended without a result"});
    channel_ = std::move(other.channel_);
    deferred_ = std::exchange(other.deferred_, nullptr);
  }
  return *this;
}

JsPromise::~JsPromise() {
  if (deferred_) reject(JsError{napi_generic_failure, "the operation ended without a result"});
}

// The null test must come first: channel_ is empty once the promise was settled or moved from.
bool JsPromise::settles_here() const { return deferred_ != nullptr && JsLoop::settles_here(channel_->env); }

void JsPromise::settle_here(JsResult<napi_value> (*make)(void*, napi_env), void* arg) {
  // Cleared before `make` runs, so a nested settle() or the destructor finds the promise already
  // settled.
  napi_deferred deferred = std::exchange(deferred_, nullptr);
  auto channel = std::move(channel_);
  settle_with(channel->env, *channel, deferred, [&](napi_env env) { return make(arg, env); });
}

void JsPromise::settle(Settle make) {
  if (settles_here()) {
    settle_here([](void* f, napi_env env) { return (*static_cast<Settle*>(f))(env); }, &make);
    return;
  }
  napi_deferred deferred = std::exchange(deferred_, nullptr);
  // A second settlement ends here, before the emptied channel_ is used.
  if (!deferred) return;
  // Held here too: once queued, the item (and its reference) may be gone before call() returns.
  auto channel = std::move(channel_);
  // Owned here until call() accepts it; after that settle_on_js_thread deletes it, and on refusal
  // this pointer does.
  auto item = std::make_unique<Settlement>(Settlement{channel, deferred, std::move(make)});
  // With an unlimited queue the blocking mode never waits; the host refuses only once it closes.
  if (channel->function.call(item.get(), napi_tsfn_blocking)) item.release();
}

void JsPromise::reject(JsError error) {
  // A rejection is a settlement whose maker fails, so it takes the same two roads and also counts
  // only if it is first.
  settle([error = std::move(error)](napi_env) -> JsResult<napi_value> { return std::unexpected(error); });
}

}  // namespace tessark::napi
