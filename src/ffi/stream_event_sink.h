#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "http/client/stream_event.h"
#include "tessark.h"

namespace tessark::ffi {

// The event name and JSON payload of one stream event of a C caller's stream.
struct StreamEventPayload {
  std::string_view event_type;
  std::string json;
};
StreamEventPayload stream_event_payload(const StreamEvent& event, uint64_t request_id);

// Where the events of one streamed request of a C caller go: each one is written as JSON and handed
// to the callback, unless the client handle has been destroyed meanwhile. Used by one task at a
// time; once the stream's Done or Error has been emitted nothing more of it is delivered.
class StreamEventSink {
 public:
  StreamEventSink(uint64_t client_handle, uint64_t request_id, tessark_event_callback callback, void* user_data)
      : client_handle_(client_handle), request_id_(request_id), callback_(callback), user_data_(user_data) {}

  // Never throws: an event that cannot be built or delivered is lost, the stream goes on.
  void emit(StreamEvent event);
  // Whether the stream's last event has been emitted (delivered or dropped for a destroyed handle).
  bool ended() const { return ended_; }
  // Ends a stream whose task failed before the engine ended it: one "stream_error" naming the fault,
  // or nothing when the stream has already ended.
  void end_with_fault(std::string_view what);

 private:
  uint64_t client_handle_;
  uint64_t request_id_;
  tessark_event_callback callback_;
  void* user_data_;
  bool ended_ = false;
};

}  // namespace tessark::ffi
