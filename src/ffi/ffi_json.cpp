#include "ffi/ffi_json.h"

#include <algorithm>
#include <charconv>

#include "core/base64.h"
#include "core/json_writer.h"

namespace tessark::ffi {

namespace {

struct ResponseFields {
  std::string_view body;
  uint64_t elapsed_ms;
  const std::map<std::string, std::string>* headers;  // null: {}
  uint16_t status;
};

std::optional<ResponseFields> response_fields(const Result<HttpResponse>& result) {
  if (result) return ResponseFields{result->body, result->elapsed_ms, &result->headers, result->status};
  if (result.error().kind() == TessarkError::Kind::HttpError)
    return ResponseFields{result.error().body(), 0, nullptr, result.error().status()};
  return std::nullopt;
}

// Keys in ascending order: {"body_base64":..,"elapsed_ms":..,"headers":{..}[,"request_id":..],"status":..}.
// Every part but the base64 is short; base64 and decimal digits never need escaping.
LibraryText response_json(const ResponseFields& f, std::optional<uint64_t> request_id) {
  const std::string headers = f.headers ? headers_to_json(*f.headers) : "{}";
  auto digits = [](uint64_t v) {
    std::string out(20, '\0');
    out.resize(static_cast<size_t>(std::to_chars(out.data(), out.data() + out.size(), v).ptr - out.data()));
    return out;
  };
  const std::string elapsed = digits(f.elapsed_ms);
  const std::string id = request_id ? digits(*request_id) : std::string();
  const std::string status = digits(f.status);
  constexpr std::string_view kBody = "{\"body_base64\":\"", kElapsed = "\",\"elapsed_ms\":",
                             kHeaders = ",\"headers\":", kId = ",\"request_id\":", kStatus = ",\"status\":";
  const size_t size = kBody.size() + base64::encoded_size(f.body.size()) + kElapsed.size() + elapsed.size() +
                      kHeaders.size() + headers.size() + (request_id ? kId.size() + id.size() : 0) + kStatus.size() +
                      status.size() + 1;
  LibraryText text = LibraryText::allocate(size);
  char* out = text.data();
  auto put = [&out](std::string_view part) { out = std::copy(part.begin(), part.end(), out); };
  put(kBody);
  out = base64::encode_into(f.body, out);
  put(kElapsed);
  put(elapsed);
  put(kHeaders);
  put(headers);
  if (request_id) {
    put(kId);
    put(id);
  }
  put(kStatus);
  put(status);
  put("}");
  return text;
}

std::string error_with_id_json(std::string_view message, uint64_t request_id) {
  json::Writer w;
  w.begin_object().key("error").string(message).key("request_id").unsigned_integer(request_id).end_object();
  return w.take();
}

}  // namespace

std::string error_result_json(std::string_view message) {
  json::Writer w;
  w.begin_object().key("error").string(message).end_object();
  return w.take();
}

std::string encode_base64(std::string_view bytes) { return base64::encode(bytes); }

std::string headers_to_json(const std::map<std::string, std::string>& headers) {
  json::Writer w;
  w.begin_object();
  for (const auto& [name, value] : headers) w.key(name).string(value);
  w.end_object();
  return w.take();
}

LibraryText http_result_json(const Result<HttpResponse>& result) {
  if (auto fields = response_fields(result)) return response_json(*fields, std::nullopt);
  return LibraryText::copy_of(error_result_json(result.error().display()));
}

LibraryText http_result_json(const ExecuteOutcome& outcome) {
  if (auto fields = response_fields(outcome.result)) return response_json(*fields, outcome.request_id);
  if (outcome.cancelled) {
    json::Writer w;
    w.begin_object().key("request_id").unsigned_integer(outcome.request_id).key("type").string("cancelled");
    w.end_object();
    return LibraryText::copy_of(w.text());
  }
  return LibraryText::copy_of(error_with_id_json(outcome.result.error().display(), outcome.request_id));
}

std::string exception_text(std::exception_ptr e, std::string_view unknown) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return std::string(unknown);
  }
}

std::string task_fault_json(std::optional<uint64_t> request_id, std::string_view what) {
  std::string detail = "request task failed";
  if (!what.empty()) {
    detail += ": ";
    detail += what;
  }
  const std::string message = TessarkError::internal(std::move(detail)).display();
  return request_id ? error_with_id_json(message, *request_id) : error_result_json(message);
}

std::string metrics_json(const MetricsSnapshot& m) {
  json::Writer w;
  w.begin_object();
  w.key("http_requests").unsigned_integer(m.http_requests);
  w.key("http_success_rate").number(m.http_success_rate);
  w.key("http_avg_latency_us").unsigned_integer(m.http_avg_latency_us);
  w.key("http_retries").unsigned_integer(m.http_retries);
  w.key("ws_connect_success_rate").number(m.ws_connect_success_rate);
  w.key("ws_disconnects").unsigned_integer(m.ws_disconnects);
  w.key("ws_messages_sent").unsigned_integer(m.ws_messages_sent);
  w.key("ws_messages_received").unsigned_integer(m.ws_messages_received);
  w.key("cb_open_count").unsigned_integer(m.cb_open_count);
  w.key("queue_timeouts").unsigned_integer(m.queue_timeouts);
  w.end_object();
  return w.take();
}

std::string circuit_breaker_state_json(std::optional<CircuitState> state) {
  if (!state) return R"({"state":"disabled"})";
  switch (*state) {
    case CircuitState::Closed: return R"("Closed")";
    case CircuitState::Open: return R"("Open")";
    case CircuitState::HalfOpen: return R"("HalfOpen")";
  }
  return R"({"state":"disabled"})";
}

}  // namespace tessark::ffi
