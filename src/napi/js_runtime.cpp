#include "napi/js_runtime.h"

#include <exception>
#include <shared_mutex>
#include <string>

namespace tessark::napi {
namespace {

struct Slot {
  std::shared_mutex mutex;
  std::shared_ptr<Runtime> runtime;
  size_t registrations = 0;
};

Slot& slot() {
  // Never destroyed: environments of worker threads may end while the process exits.
  static Slot* instance = new Slot;
  return *instance;
}

}  // namespace

JsResult<void> JsRuntime::acquire() {
  Slot& s = slot();
  std::unique_lock lock(s.mutex);
  if (!s.runtime) {
    try {
      s.runtime = std::make_shared<Runtime>();
    } catch (const std::exception& e) {
      return js_fail(napi_generic_failure, std::string("failed to start the module's runtime: ") + e.what());
    }
  }
  ++s.registrations;
  return {};
}

void JsRuntime::release() {
  Slot& s = slot();
  std::shared_ptr<Runtime> ending;
  {
    std::unique_lock lock(s.mutex);
    if (s.registrations == 0) return;
    if (--s.registrations == 0) ending = std::move(s.runtime);
  }
  // Outside the lock: joining the workers must not hold up callbacks of other environments.
  if (ending) ending->shutdown();
}

std::shared_ptr<Runtime> JsRuntime::get() {
  Slot& s = slot();
  std::shared_lock lock(s.mutex);
  return s.runtime;
}

size_t JsRuntime::registrations() {
  Slot& s = slot();
  std::shared_lock lock(s.mutex);
  return s.registrations;
}

}  // namespace tessark::napi
