// The HTTP client exports of the C interface. Every export catches everything and answers with its
// fixed failure value; no exception reaches the C caller.

#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/http_client_config.h"
#include "core/utf8.h"
#include "ffi/event_delivery.h"
#include "ffi/ffi_arguments.h"
#include "ffi/ffi_json.h"
#include "ffi/ffi_registries.h"
#include "ffi/ffi_runtimes.h"
#include "ffi/library_text.h"
#include "ffi/request_method.h"
#include "http/client/http_client.h"
#include "http/client/send_request.h"
#include "tessark.h"

namespace tessark::ffi {
namespace {

// Results, faults and refusals all go out under this one event type, so a receiver tells them
// apart by the payload.
constexpr std::string_view kHttpResult = "http_result";

// Zero from the C caller means that the request sets no timeout of its own: 0 gives nullopt, 1500
// gives 1500.
std::optional<uint64_t> timeout_of(uint64_t timeout_ms) {
  return timeout_ms == 0 ? std::nullopt : std::optional<uint64_t>(timeout_ms);
}

// An event that cannot be built or handed over is lost; the task must still end quietly.
void deliver_quietly(uint64_t handle, tessark_event_callback callback, LibraryText payload, void* user_data) {
  try {
    deliver_http_event(handle, callback, kHttpResult, std::move(payload), user_data);
  } catch (...) {
  }
}

// Ends one request task: its result, or the task's own fault, reaches the callback as "http_result".
void finish_task(uint64_t handle, std::optional<uint64_t> id, LibraryText payload, std::exception_ptr fault,
                 tessark_event_callback callback, void* user_data) {
  // When there is a fault, payload is still the empty text the task began with, because the
  // assignment to it never completed. Without a fault the payload moves on unchanged.
  if (fault) payload = LibraryText::copy_of(task_fault_json(id, exception_text(fault)));
  deliver_quietly(handle, callback, std::move(payload), user_data);
}

// One coroutine per request: the request's own and its delivery. The request is in the engine's
// coroutine (`sending`) already, which holds the client too.
asio::awaitable<void> buffered_task(uint64_t handle, asio::awaitable<Result<HttpResponse>> sending,
                                    tessark_event_callback callback, void* user_data) {
  // Both are declared outside the try so that delivery can happen after it. Exactly one is set by
  // then, and trouble while delivering is not mistaken for a fault of the request.
  LibraryText payload;
  std::exception_ptr fault;
  try {
    // An error Result is not a fault: it becomes an ordinary payload here, and only an exception
    // takes the catch path.
    payload = http_result_json(co_await std::move(sending));
  } catch (...) {
    fault = std::current_exception();
  }
  // This path never gave its caller an id, so a fault is reported without one.
  finish_task(handle, std::nullopt, std::move(payload), std::move(fault), callback, user_data);
}

// Everything is taken by value because the coroutine outlives the call that created it. The
// shared_ptr in its frame keeps the client alive until the task ends, even if the handle is
// removed from the registry meanwhile.
asio::awaitable<void> task_with_id(uint64_t handle, std::shared_ptr<HttpClient> client, HttpRequest request,
                                   uint64_t id, CancellationToken token, tessark_event_callback callback,
                                   void* user_data) {
  LibraryText payload;
  std::exception_ptr fault;
  try {
    ExecuteOutcome outcome = co_await client->execute_with_id(std::move(request), id, token);
    // Stamped with the id the caller was given, whatever the outcome held before, so the event can
    // be matched to the export's return value.
    outcome.request_id = id;
    payload = http_result_json(outcome);
  } catch (...) {
    fault = std::current_exception();
  }
  finish_task(handle, id, std::move(payload), std::move(fault), callback, user_data);
}

void start_buffered(uint64_t handle, std::shared_ptr<HttpClient> client, HttpRequest&& request,
                    tessark_event_callback callback, void* user_data) {
  // This call is made on the caller's thread, but an asio awaitable does no work until it is
  // awaited, which buffered_task does on the chosen runtime.
  auto sending = client->execute(std::move(request));
  buffered_request_runtime().spawn(buffered_task(handle, std::move(sending), callback, user_data));
}

// Looks the client up and starts the request; silently nothing for an unregistered handle.
void start_buffered(uint64_t handle, HttpRequest&& request, tessark_event_callback callback, void* user_data) {
  auto client = http_clients().get(handle);
  if (!client) return;
  start_buffered(handle, std::move(client), std::move(request), callback, user_data);
}

// The synchronous answer to arguments that cannot be sent: an unsupported method or an unreadable
// argument. Nothing is started.
void report_refused(const std::string& text, tessark_event_callback callback, void* user_data) {
  // No handle is involved: arguments are checked before the client is looked up, so a bad argument
  // is reported even for an unknown handle, whereas a good request to an unknown handle produces
  // no event.
  deliver_event(callback, kHttpResult, error_result_json(text), user_data);
}

constexpr std::string_view kUnsupported = "Unsupported HTTP method: ";

// Returns 0 both for refused arguments, which also produce an event, and for an unknown handle,
// which does not.
uint64_t execute_with_id(uint64_t handle, const ExecuteArguments& args, tessark_event_callback callback,
                         void* user_data) {
  auto request = read_execute_request(args, kUnsupported);
  if (!request) {
    report_refused(request.error(), callback, user_data);
    return 0;
  }
  auto client = http_clients().get(handle);
  if (!client) return 0;
  Runtime& runtime = buffered_request_runtime();  // built before an id is taken that no task would end
  // The id exists before the task does, so the task, its fault text and the return value all carry
  // the same one. The task may finish on another thread first, so a callback can see the id before
  // the caller has it.
  auto registered = client->register_request();
  const uint64_t id = registered.first;
  runtime.spawn(
      task_with_id(handle, std::move(client), std::move(*request), id, std::move(registered.second), callback, user_data));
  return id;
}

// A null array gives an empty list, whatever the count says.
std::vector<MultipartPart> multipart_parts(const tessark_multipart_part* parts, size_t count) {
  std::vector<MultipartPart> out;
  if (parts == nullptr) return out;
  for (size_t i = 0; i < count; ++i) {
    const tessark_multipart_part& p = parts[i];
    auto name = c_text(p.name);
    // A part without a usable name is dropped without an error: names "a", "" and "b" leave two
    // parts, in their original order.
    if (!name || name->empty()) continue;
    // The data decides the kind of part. With bytes present, value_or_filename is the filename;
    // otherwise it is the text value, and content_type is not read. A data_len of 0 selects text
    // even when the pointer is not null.
    if (p.data != nullptr && p.data_len != 0) {
      // The bytes are copied by explicit length, so NUL bytes inside a file are kept and the
      // caller's buffer is not referred to afterwards.
      out.push_back(MultipartPart::file(std::move(*name), c_text(p.value_or_filename).value_or("file"),
                                        c_text(p.content_type).value_or("application/octet-stream"),
                                        std::string(reinterpret_cast<const char*>(p.data), p.data_len)));
    } else {
      out.push_back(MultipartPart::text(std::move(*name), c_text(p.value_or_filename).value_or("")));
    }
  }
  return out;
}

// An unknown handle and a client that reports no breaker state both pass nullopt, so the caller
// gets the same text for either.
char* breaker_state_text(uint64_t handle) {
  auto client = http_clients().get(handle);
  return library_text(circuit_breaker_state_json(client ? client->circuit_breaker_state() : std::nullopt));
}

}  // namespace
}  // namespace tessark::ffi

using namespace tessark;
using namespace tessark::ffi;

extern "C" {

// Returns the new client's handle. Zero stands for every failure alike: a null or refused
// configuration, a client that could not be created, or an exception. The other exports treat 0 as
// no client.
TESSARK_EXPORT uint64_t tessark_http_client_create(const char* config_json) {
  try {
    if (config_json == nullptr) return 0;
    std::string_view text(config_json, std::strlen(config_json));
    // Text that is not UTF-8 reads as empty, which the reader refuses.
    if (!utf8::is_valid(text)) text = {};
    auto config = HttpClientConfig::from_json(text);
    if (!config) return 0;
    auto client = HttpClient::create(std::move(*config));
    if (!client) return 0;
    return http_clients().insert(std::move(*client));
  } catch (...) {
    return 0;
  }
}

// Only the registry's reference is dropped here. Running tasks hold the client themselves, so the
// object may outlive this call.
TESSARK_EXPORT void tessark_http_client_destroy(uint64_t client) {
  try {
    if (client == 0) return;
    // Marked first, so nothing of the cancelled requests reaches the callback.
    destroyed_http_handles().mark_destroyed(client);
    // Cancelling has to come before the removal, since afterwards the handle no longer leads to
    // the client.
    if (auto found = http_clients().get(client)) found->cancel_all();
    http_clients().remove(client);
  } catch (...) {
  }
}

TESSARK_EXPORT int32_t tessark_http_cancel_request(uint64_t client, uint64_t request_id) {
  try {
    if (client == 0) return -1;
    auto found = http_clients().get(client);
    // The && binds tighter than the ?:, so 0 needs both a registered client and a successful
    // cancel. An unknown client and an id that could not be cancelled both give -1.
    return found && found->cancel_request(request_id) ? 0 : -1;
  } catch (...) {
    return -1;
  }
}

// Unlike destroy, this neither marks nor removes the handle: it stays usable for new requests, and
// the cancelled ones still hand their outcomes to delivery.
TESSARK_EXPORT void tessark_http_client_cancel_all(uint64_t client) {
  try {
    if (client == 0) return;
    if (auto found = http_clients().get(client)) found->cancel_all();
  } catch (...) {
  }
}

// Null means handle 0 or a failure; an unknown non-zero handle still gets a text.
TESSARK_EXPORT char* tessark_http_circuit_breaker_state(uint64_t client) {
  try {
    if (client == 0) return nullptr;
    return breaker_state_text(client);
  } catch (...) {
    return nullptr;
  }
}

TESSARK_EXPORT void tessark_http_adaptive_timeout_config(uint64_t client, int32_t enabled, uint32_t min_ms,
                                                         uint32_t max_ms, uint32_t multiplier_permille,
                                                         uint32_t window) {
  try {
    if (client == 0) return;
    auto found = http_clients().get(client);
    if (!found) return;
    // Any non-zero value enables. The multiplier arrives in thousandths, so 2500 becomes 2.5, and
    // the window goes before it in the client's parameter order. With 0 the other arguments are
    // ignored.
    if (enabled != 0)
      found->set_adaptive_timeout(min_ms, max_ms, window, static_cast<double>(multiplier_permille) / 1000.0);
    else
      found->disable_adaptive_timeout();
  } catch (...) {
  }
}

// Returns 0 when the client reports success, 1 when there is no such client, and 2 when the client
// reports failure or something throws.
TESSARK_EXPORT int32_t tessark_http_network_changed(uint64_t client) {
  try {
    if (client == 0) return 1;
    auto found = http_clients().get(client);
    if (!found) return 1;
    return found->network_changed() ? 0 : 2;
  } catch (...) {
    return 2;
  }
}

TESSARK_EXPORT char* tessark_http_metrics(uint64_t client) {
  try {
    if (client == 0) return nullptr;
    auto found = http_clients().get(client);
    // An unknown handle yields an empty object, while null is kept for handle 0 and failures.
    if (!found) return library_text("{}");
    const MetricsSnapshot snapshot = found->metrics();
    // The snapshot is a value of its own, so the reference is given up before the text is built. A
    // client destroyed meanwhile is not kept alive for the formatting.
    found.reset();
    return library_text(metrics_json(snapshot));
  } catch (...) {
    return nullptr;
  }
}

TESSARK_EXPORT void tessark_http_execute(uint64_t client, tessark_slice method, tessark_slice url, tessark_slice body,
                                         tessark_slice content_type, const char* headers_json, uint32_t timeout_ms,
                                         tessark_event_callback callback, void* user_data) {
  try {
    // Without a callback no outcome could be reported, so the call ends before any argument is
    // read.
    if (client == 0 || callback == nullptr) return;
    auto request = read_execute_request({method, url, body, content_type, headers_json, timeout_ms}, kUnsupported);
    if (!request) return report_refused(request.error(), callback, user_data);
    start_buffered(client, std::move(*request), callback, user_data);
  } catch (...) {
  }
}

// The returned id is what tessark_http_cancel_request takes; 0 means that no request was started.
TESSARK_EXPORT uint64_t tessark_http_execute_with_id(uint64_t client, tessark_slice method, tessark_slice url,
                                                     tessark_slice body, tessark_slice content_type,
                                                     const char* headers_json, uint32_t timeout_ms,
                                                     tessark_event_callback callback, void* user_data) {
  try {
    if (client == 0 || callback == nullptr) return 0;
    return execute_with_id(client, {method, url, body, content_type, headers_json, timeout_ms}, callback,
                           user_data);
  } catch (...) {
    return 0;
  }
}

TESSARK_EXPORT void tessark_http_get(uint64_t client, tessark_slice url, const char* headers_json, uint32_t timeout_ms,
                                     tessark_event_callback callback, void* user_data) {
  try {
    if (client == 0 || callback == nullptr) return;
    // Arguments are read in turn and the first bad one ends the call, so a refusal is one event
    // even if the headers are unreadable too.
    auto target = read_text_argument(url, "url");
    if (!target) return report_refused(target.error(), callback, user_data);
    auto headers = read_headers_argument(headers_json);
    if (!headers) return report_refused(headers.error(), callback, user_data);
    HttpRequest request;
    request.method = HttpMethod::Get;
    // There are two layers here: the Result was checked above, and the optional inside it is empty
    // when no url was given, which then becomes "/".
    request.url = std::move(*target).value_or("/");
    request.headers = std::move(*headers);
    request.timeout_ms = timeout_of(timeout_ms);
    start_buffered(client, std::move(request), callback, user_data);
  } catch (...) {
  }
}

TESSARK_EXPORT void tessark_http_post(uint64_t client, tessark_slice url, tessark_slice body,
                                      tessark_slice content_type, const char* headers_json, uint32_t timeout_ms,
                                      tessark_event_callback callback, void* user_data) {
  try {
    if (client == 0 || callback == nullptr) return;
    auto target = read_text_argument(url, "url");
    if (!target) return report_refused(target.error(), callback, user_data);
    auto type = read_text_argument(content_type, "content_type");
    if (!type) return report_refused(type.error(), callback, user_data);
    auto headers = read_headers_argument(headers_json);
    if (!headers) return report_refused(headers.error(), callback, user_data);
    HttpRequest request;
    request.method = HttpMethod::Post;
    request.url = std::move(*target).value_or("/");
    // The body is taken as raw bytes and has no refusal path, unlike the url and the content type.
    // An absent body becomes an empty one, so the request always has a body set.
    request.body = slice_bytes(body).value_or(std::string());
    request.content_type = std::move(*type);
    request.headers = std::move(*headers);
    request.timeout_ms = timeout_of(timeout_ms);
    // Looked up here and not in the handle overload of start_buffered, because the client's
    // default headers are needed to settle the content type. The same reference is then passed on,
    // which avoids a second lookup.
    auto found = http_clients().get(client);
    if (!found) return;
    // The bytes' own type only when neither the request nor the client's defaults name one.
    if (!request.content_type && !has_header(request.headers, "content-type") &&
        !has_header(found->config().default_headers, "content-type"))
      request.content_type = "application/octet-stream";
    start_buffered(client, std::move(found), std::move(request), callback, user_data);
  } catch (...) {
  }
}

TESSARK_EXPORT void tessark_http_multipart(uint64_t client, const char* method, tessark_slice url,
                                           const tessark_multipart_part* parts, size_t part_count,
                                           const char* headers_json, uint64_t timeout_ms,
                                           tessark_event_callback callback, void* user_data) {
  try {
    if (client == 0 || callback == nullptr) return;
    // The method is checked first, so when both method and url are bad only the method is
    // reported.
    auto chosen = multipart_method(method);
    if (!chosen) return report_refused(chosen.error(), callback, user_data);
    auto target = read_text_argument(url, "url");
    if (!target) return report_refused(target.error(), callback, user_data);
    auto headers = read_headers_argument(headers_json);
    if (!headers) return report_refused(headers.error(), callback, user_data);
    HttpRequest request;
    request.method = *chosen;
    // An absent url stays empty here, where get and post put "/".
    request.url = std::move(*target).value_or("");
    request.headers = std::move(*headers);
    // This list may be empty, from a null array or from parts that all lacked a name; the request
    // is started all the same.
    request.multipart = multipart_parts(parts, part_count);
    // The timeout is 64 bits wide in this export and 32 in the others; timeout_of takes the wider
    // type, so neither is cut short.
    request.timeout_ms = timeout_of(timeout_ms);
    start_buffered(client, std::move(request), callback, user_data);
  } catch (...) {
  }
}

}  // extern "C"
