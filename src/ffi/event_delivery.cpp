#include "ffi/event_delivery.h"

#include <cstring>
#include <cstdlib>

#include "ffi/ffi_registries.h"
#include "ffi/library_text.h"

namespace tessark::ffi {

void deliver_event(tessark_event_callback callback, std::string_view event_type, std::string data,
                   void* user_data) {
  if (callback == nullptr) return;
  char* type_text = library_text(event_type);
  char* data_text = nullptr;
  try {
    data_text = library_text(data);
  } catch (...) {
    std::free(type_text);
    throw;
  }
  std::string().swap(data);  // a large body need not be held twice during the call
  callback(type_text, data_text, std::strlen(data_text), user_data);
}

void deliver_http_event(uint64_t handle, tessark_event_callback callback, std::string_view event_type,
                        std::string data, void* user_data) {
  if (destroyed_http_handles().contains(handle)) return;
  deliver_event(callback, event_type, std::move(data), user_data);
}

}  // namespace tessark::ffi
