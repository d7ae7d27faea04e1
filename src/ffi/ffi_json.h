#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "core/tessark_error.h"
#include "ffi/library_text.h"
#include "http/observability/metrics.h"
#include "http/resilience/circuit_breaker.h"
#include "http/client/http_client.h"
#include "http/client/http_request.h"

namespace tessark::ffi {

// Event payloads are maps: compact, keys in ascending byte order.
std::string error_result_json(std::string_view message);
std::string encode_base64(std::string_view bytes);
std::string headers_to_json(const HeaderMap& headers);

// "http_result" of the unidentified requests. An error status arrives like a response, with the
// error's body, no headers and elapsed_ms 0. The body's base64 is written straight into the text
// for the C caller, sized up front: besides the body, the text is the only copy.
LibraryText http_result_json(const Result<HttpResponse>& result);
// "http_result" of an identified request; the cancellation verdict is the engine's own.
LibraryText http_result_json(const ExecuteOutcome& outcome);
// The final event of a request whose task failed inside the library.
std::string task_fault_json(std::optional<uint64_t> request_id, std::string_view what);

// What a task's escaped exception says; `unknown` for one that is no std::exception.
std::string exception_text(std::exception_ptr e, std::string_view unknown = {});

// The metrics members in their fixed, unsorted order.
std::string metrics_json(const MetricsSnapshot& metrics);
std::string circuit_breaker_state_json(std::optional<CircuitState> state);

}  // namespace tessark::ffi
