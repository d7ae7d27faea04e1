#include "ffi/ffi_runtimes.h"

namespace tessark::ffi {

Runtime& http_ffi_runtime() {
  static auto* runtime = new Runtime(0);
  return *runtime;
}

Runtime& sse_ffi_runtime() {
  static auto* runtime = new Runtime(0);
  return *runtime;
}

Runtime& aux_runtime() {
  static auto* runtime = new Runtime(0);
  return *runtime;
}

Runtime& quality_ffi_runtime() {
  static auto* runtime = new Runtime(0);
  return *runtime;
}

}  // namespace tessark::ffi
