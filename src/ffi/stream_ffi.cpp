// The streamed request export of the C interface. It catches everything and answers with its fixed
// "nothing started" value; no exception reaches the C caller.

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "ffi/event_delivery.h"
#include "ffi/ffi_arguments.h"
#include "ffi/ffi_json.h"
#include "ffi/ffi_registries.h"
#include "ffi/ffi_runtimes.h"
#include "ffi/request_method.h"
#include "ffi/stream_event_sink.h"
#include "http/client/http_client.h"
#include "tessark.h"

namespace tessark::ffi {
namespace {

asio::awaitable<void> run_stream(std::shared_ptr<HttpClient> client, HttpRequest request, uint64_t id,
                                 CancellationToken token, std::shared_ptr<StreamEventSink> sink) {
  // The id leaves the table before the last event is delivered: a caller that cancels it on that
  // event, or later, is told the stream is no longer running. Named rather than a temporary inside
  // the co_await: g++ 12 destroys such temporaries twice.
  tessark::StreamEventSink engine_sink = [sink, client = client.get(), id](StreamEvent event) {
    if (event.kind == StreamEvent::Kind::Done || event.kind == StreamEvent::Kind::Error) client->forget_request(id);
    sink->emit(std::move(event));
  };
  std::exception_ptr fault;
  try {
    // The result repeats the stream's last event, which the sink has already delivered.
    auto ended = co_await client->execute_stream(std::move(request), std::move(token), std::move(engine_sink));
    (void)ended;
  } catch (...) {
    fault = std::current_exception();
  }
  client->forget_request(id);
  if (fault) sink->end_with_fault(exception_text(fault));
}

uint64_t execute_stream(uint64_t handle, tessark_slice method, tessark_slice url, tessark_slice body,
                        tessark_slice content_type, const char* headers_json, uint32_t timeout_ms,
                        tessark_event_callback callback, void* user_data) {
  auto request = read_execute_request({method, url, body, content_type, headers_json, timeout_ms},
                                      "Unsupported method: ");
  if (!request) {
    deliver_event(callback, "stream_error", error_result_json(request.error()), user_data);
    return 0;
  }

  auto client = http_clients().get(handle);
  if (!client) return 0;
  Runtime& runtime = stream_runtime();  // built before an id is taken that no task would end
  auto [id, token] = client->register_request();
  runtime.spawn(run_stream(std::move(client), std::move(*request), id, std::move(token),
                           std::make_shared<StreamEventSink>(handle, id, callback, user_data)));
  return id;
}

}  // namespace
}  // namespace tessark::ffi

extern "C" {

TESSARK_EXPORT uint64_t tessark_http_execute_stream(uint64_t client, tessark_slice method, tessark_slice url,
                                                    tessark_slice body, tessark_slice content_type,
                                                    const char* headers_json, uint32_t timeout_ms,
                                                    tessark_event_callback callback, void* user_data) {
  try {
    if (client == 0 || callback == nullptr) return 0;
    return tessark::ffi::execute_stream(client, method, url, body, content_type, headers_json, timeout_ms, callback,
                                        user_data);
  } catch (...) {
    return 0;
  }
}

}  // extern "C"
