#include "ffi/event_delivery.h"

#include <utility>

#include "ffi/ffi_registries.h"
#include "ffi/library_text.h"

namespace tessark::ffi {

void deliver_event(tessark_event_callback callback, std::string_view event_type, LibraryText data,
                   void* user_data) {
  if (callback == nullptr) return;
  if (data.empty()) data = LibraryText::copy_of("");
  char* type_text = library_text(event_type);
  const size_t size = data.size();
  callback(type_text, data.release(), size, user_data);
}

void deliver_event(tessark_event_callback callback, std::string_view event_type, std::string data,
                   void* user_data) {
  if (callback == nullptr) return;
  LibraryText text = LibraryText::copy_of(data);
  std::string().swap(data);  // a large body need not be held twice during the call
  deliver_event(callback, event_type, std::move(text), user_data);
}

void deliver_http_event(uint64_t handle, tessark_event_callback callback, std::string_view event_type,
                        std::string data, void* user_data) {
  if (destroyed_http_handles().contains(handle)) return;
  deliver_event(callback, event_type, std::move(data), user_data);
}

void deliver_http_event(uint64_t handle, tessark_event_callback callback, std::string_view event_type,
                        LibraryText data, void* user_data) {
  if (destroyed_http_handles().contains(handle)) return;
  deliver_event(callback, event_type, std::move(data), user_data);
}

}  // namespace tessark::ffi
