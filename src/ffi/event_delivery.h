#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "ffi/library_text.h"
#include "tessark.h"

namespace tessark::ffi {

// One callback call on the current thread with freshly allocated texts that the receiver owns.
// A NULL callback receives nothing.
void deliver_event(tessark_event_callback callback, std::string_view event_type, std::string data,
                   void* user_data);
// The same with a text already on the C heap, handed over as it is.
void deliver_event(tessark_event_callback callback, std::string_view event_type, LibraryText data,
                   void* user_data);

// An asynchronous event of an HTTP client: dropped when the handle has been destroyed. The test and
// the call are separate steps, so a delivery already past the test may finish after the destroy.
void deliver_http_event(uint64_t handle, tessark_event_callback callback, std::string_view event_type,
                        std::string data, void* user_data);
void deliver_http_event(uint64_t handle, tessark_event_callback callback, std::string_view event_type,
                        LibraryText data, void* user_data);

}  // namespace tessark::ffi
