#include "ffi/stream_event_sink.h"

#include <utility>

#include "core/json_writer.h"
#include "core/tessark_error.h"
#include "ffi/event_delivery.h"
#include "ffi/ffi_json.h"

namespace tessark::ffi {

StreamEventPayload stream_event_payload(const StreamEvent& event, uint64_t request_id) {
  json::Writer w;
  w.begin_object();
  switch (event.kind) {
    case StreamEvent::Kind::Headers:
      w.key("headers").raw(headers_to_json(event.headers));
      w.key("request_id").unsigned_integer(request_id);
      w.key("status").unsigned_integer(event.status);
      w.end_object();
      return {"stream_headers", w.take()};
    case StreamEvent::Kind::Chunk:
      w.key("data_base64").string(encode_base64(event.data));
      w.key("request_id").unsigned_integer(request_id);
      w.end_object();
      return {"stream_chunk", w.take()};
    case StreamEvent::Kind::Done:
      w.key("request_id").unsigned_integer(request_id);
      w.end_object();
      return {"stream_done", w.take()};
    case StreamEvent::Kind::Error:
      break;
  }
  w.key("error").string(event.data);
  w.key("request_id").unsigned_integer(request_id);
  w.end_object();
  return {"stream_error", w.take()};
}

void StreamEventSink::emit(StreamEvent event) {
  if (ended_) return;
  const bool last = event.kind == StreamEvent::Kind::Done || event.kind == StreamEvent::Kind::Error;
  if (last) ended_ = true;
  try {
    StreamEventPayload payload = stream_event_payload(event, request_id_);
    std::string().swap(event.data);  // a chunk need not be held twice during the call
    deliver_http_event(client_handle_, callback_, payload.event_type, std::move(payload.json), user_data_);
  } catch (...) {
  }
}

void StreamEventSink::end_with_fault(std::string_view what) {
  if (ended_) return;
  std::string detail = "stream task failed";
  if (!what.empty()) {
    detail += ": ";
    detail += what;
  }
  emit(StreamEvent::make_error(TessarkError::internal(std::move(detail)).display()));
}

}  // namespace tessark::ffi
