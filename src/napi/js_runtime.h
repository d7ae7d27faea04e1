#pragma once

#include <memory>
#include <type_traits>

#include "napi/js_error.h"
#include "runtime/runtime.h"

namespace tessark::napi {

// JS_RUNTIME: the runtime every asynchronous operation started from JavaScript runs on. It lives
// from the first module registration to the end of the last registered environment; a later
// registration builds a new one.
class JsRuntime {
 public:
  // One count per registered environment. Creates the runtime when there is none.
  static JsResult<void> acquire();
  // Takes the count off again; the last one shuts the runtime down.
  static void release();
  // The current runtime, or nullptr between the end of the last environment and the next one.
  static std::shared_ptr<Runtime> get();
  static size_t registrations();
};

// Runs `body` (returning a JsResult) with JS_RUNTIME as the thread's current runtime, so whatever
// the body starts on the current runtime runs there.
template <class Body>
auto enter_js_runtime(Body&& body) -> std::invoke_result_t<Body> {
  std::shared_ptr<Runtime> runtime = JsRuntime::get();
  if (!runtime) return js_fail(napi_generic_failure, "the module's runtime is not running");
  Runtime::Enter enter(*runtime);
  return std::forward<Body>(body)();
}

}  // namespace tessark::napi
