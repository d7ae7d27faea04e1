#include "napi/threadsafe_function.h"

#include <atomic>
#include <mutex>
#include <shared_mutex>

namespace tessark::napi {

struct ThreadsafeFunction::State {
  std::atomic<napi_threadsafe_function> raw{nullptr};
  // Exclusive only in the host's finaliser, so no host call with `raw` runs after it.
  std::shared_mutex mutex;
  bool aborted = false;
  std::atomic<bool> released{false};
};

namespace {

// The finaliser holds only a weak reference: a record already gone is simply skipped.
struct FinalizeData {
  std::weak_ptr<ThreadsafeFunction::State> state;
  napi_ref kept = nullptr;
};

void finalize(napi_env env, void* data, void*) {
  std::unique_ptr<FinalizeData> owned(static_cast<FinalizeData*>(data));
  if (auto state = owned->state.lock()) {
    std::unique_lock lock(state->mutex);
    state->aborted = true;
  }
  if (owned->kept != nullptr && env != nullptr) napi_delete_reference(env, owned->kept);
}

}  // namespace

JsResult<ThreadsafeFunction> ThreadsafeFunction::create(napi_env env, napi_value callback, const char* resource_name,
                                                        void* context, napi_threadsafe_function_call_js call_js,
                                                        napi_value keep_alive) {
  napi_value name = nullptr;
  napi_status status = napi_create_string_utf8(env, resource_name, NAPI_AUTO_LENGTH, &name);
  if (status != napi_ok) return js_fail(status, "Failed to create the resource name of a threadsafe function");
  auto state = std::make_shared<State>();
  auto data = std::make_unique<FinalizeData>(FinalizeData{state, nullptr});
  if (keep_alive != nullptr) {
    status = napi_create_reference(env, keep_alive, 1, &data->kept);
    if (status != napi_ok) return js_fail(status, "Failed to create a reference to the object a threadsafe function keeps");
  }
  napi_threadsafe_function raw = nullptr;
  status = napi_create_threadsafe_function(env, callback, nullptr, name, 0, 1, data.get(), &finalize, context, call_js,
                                           &raw);
  if (status != napi_ok) {
    if (data->kept != nullptr) napi_delete_reference(env, data->kept);
    return js_fail(status, "Failed to create a threadsafe function");
  }
  data.release();  // the host's finaliser owns it now
  state->raw.store(raw, std::memory_order_release);
  return ThreadsafeFunction(std::move(state));
}

ThreadsafeFunction& ThreadsafeFunction::operator=(ThreadsafeFunction&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

bool ThreadsafeFunction::call(void* item, napi_threadsafe_function_call_mode mode) const {
  if (!state_) return false;
  std::shared_lock lock(state_->mutex);
  if (state_->aborted || state_->released.load(std::memory_order_acquire)) return false;
  return napi_call_threadsafe_function(state_->raw.load(std::memory_order_acquire), item, mode) == napi_ok;
}

void ThreadsafeFunction::release() {
  if (!state_) return;
  std::shared_lock lock(state_->mutex);
  if (state_->aborted || state_->released.exchange(true, std::memory_order_acq_rel)) return;
  napi_release_threadsafe_function(state_->raw.load(std::memory_order_acquire), napi_tsfn_release);
}

void ThreadsafeFunction::ref(napi_env env) const {
  if (!state_) return;
  std::shared_lock lock(state_->mutex);
  if (state_->aborted || state_->released.load(std::memory_order_acquire)) return;
  napi_ref_threadsafe_function(env, state_->raw.load(std::memory_order_acquire));
}

void ThreadsafeFunction::unref(napi_env env) const {
  if (!state_) return;
  std::shared_lock lock(state_->mutex);
  if (state_->aborted || state_->released.load(std::memory_order_acquire)) return;
  napi_unref_threadsafe_function(env, state_->raw.load(std::memory_order_acquire));
}

}  // namespace tessark::napi
