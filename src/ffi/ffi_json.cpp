#include "ffi/ffi_json.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/base64.h"
#include "core/json_writer.h"
#include "core/text.h"

namespace tessark::ffi {

namespace {

struct ResponseFields {
  std::string_view body;
  uint64_t elapsed_ms;
  const HeaderMap* headers;  // null: {}
  uint16_t status;
};

std::optional<ResponseFields> response_fields(const Result<HttpResponse>& result) {
  if (result) return ResponseFields{result->body, result->elapsed_ms, &result->headers, result->status};
  if (result.error().kind() == TessarkError::Kind::HttpError)
    return ResponseFields{result.error().body(), 0, nullptr, result.error().status()};
  return std::nullopt;
}

// The headers object as json::Writer writes it ({"name":"value",...}), in a buffer of this thread's
// that keeps its room from one result to the next. Valid until the thread's next call.
std::string_view write_headers_json(const HeaderMap* headers) {
  constexpr size_t kMaxKept = 64 * 1024;
  thread_local std::string out;
  if (out.capacity() > kMaxKept) std::string().swap(out);  // an unusually large head is not kept
  out.clear();
  out.push_back('{');
  auto put = [](std::string_view text) {
    if (!text::needs_no_escape(text)) return json::append_quoted(out, text);
    out.push_back('"');
    out.append(text);
    out.push_back('"');
  };
  if (headers) {
    for (const auto& [name, value] : *headers) {
      if (out.size() > 1) out.push_back(',');
      put(name);
      out.push_back(':');
      put(value);
    }
  }
  out.push_back('}');
  return out;
}

// The size of the headers object when no name or value needs quoting; nullopt when one does.
std::optional<size_t> plain_headers_size(const HeaderMap* headers) {
  size_t size = 2;
  if (!headers || headers->empty()) return size;
  const bool check_each = !headers->plain();
  for (const auto& [name, value] : *headers) {
    if (check_each && (!text::needs_no_escape(name) || !text::needs_no_escape(value))) return std::nullopt;
    size += name.size() + value.size() + 6;  // "name":"value",
  }
  return size - 1;  // no comma after the last
}

char* write_plain_headers(const HeaderMap* headers, char* out) {
  *out++ = '{';
  if (headers) {
    bool first = true;
    for (const auto& [name, value] : *headers) {
      if (!first) *out++ = ',';
      first = false;
      *out++ = '"';
      text::copy_short(out, name.data(), name.size());
      out += name.size();
      *out++ = '"';
      *out++ = ':';
      *out++ = '"';
      text::copy_short(out, value.data(), value.size());
      out += value.size();
      *out++ = '"';
    }
  }
  *out++ = '}';
  return out;
}

struct Digits {
  explicit Digits(uint64_t v) : size(static_cast<size_t>(std::to_chars(text, text + sizeof text, v).ptr - text)) {}
  std::string_view view() const { return {text, size}; }
  char text[20];
  size_t size;
};

// Keys in ascending order: {"body_base64":..,"elapsed_ms":..,"headers":{..}[,"request_id":..],"status":..}.
// Every part but the base64 is short; base64 and decimal digits never need escaping. One buffer,
// measured first, holds the whole text; headers that need no quoting are written straight into it.
LibraryText response_json(const ResponseFields& f, std::optional<uint64_t> request_id) {
  const std::optional<size_t> plain_size = plain_headers_size(f.headers);
  const std::string_view quoted = plain_size ? std::string_view() : write_headers_json(f.headers);
  const size_t headers_size = plain_size ? *plain_size : quoted.size();
  const Digits elapsed(f.elapsed_ms);
  const Digits id(request_id.value_or(0));
  const Digits status(f.status);
  constexpr std::string_view kBody = "{\"body_base64\":\"", kElapsed = "\",\"elapsed_ms\":",
                             kHeaders = ",\"headers\":", kId = ",\"request_id\":", kStatus = ",\"status\":";
  const size_t size = kBody.size() + base64::encoded_size(f.body.size()) + kElapsed.size() + elapsed.size +
                      kHeaders.size() + headers_size + (request_id ? kId.size() + id.size : 0) + kStatus.size() +
                      status.size + 1;
  LibraryText text = LibraryText::allocate(size);
  char* out = text.data();
  auto put = [&out](std::string_view part) { out = std::copy(part.begin(), part.end(), out); };
  put(kBody);
  out = base64::encode_into(f.body, out);
  put(kElapsed);
  put(elapsed.view());
  put(kHeaders);
  if (plain_size) out = write_plain_headers(f.headers, out);
  else put(quoted);
  if (request_id) {
    put(kId);
    put(id.view());
  }
  put(kStatus);
  put(status.view());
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

std::string headers_to_json(const HeaderMap& headers) {
  if (auto size = plain_headers_size(&headers)) {
    std::string out(*size, '\0');
    write_plain_headers(&headers, out.data());
    return out;
  }
  return std::string(write_headers_json(&headers));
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
