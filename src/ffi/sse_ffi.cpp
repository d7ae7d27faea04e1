// The Server-Sent-Events exports of the C interface: connections by handle with a forwarding task
// each, and one-shot streams. Every export catches everything and answers with its fixed failure
// value; no exception reaches the C caller.

#include "ffi/sse_ffi.h"

#include <cstring>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "core/json_writer.h"
#include "core/sse_config.h"
#include "core/tessark_error.h"
#include "core/utf8.h"
#include "ffi/event_delivery.h"
#include "ffi/ffi_json.h"
#include "ffi/ffi_arguments.h"
#include "ffi/ffi_registries.h"
#include "ffi/ffi_runtimes.h"
#include "ffi/library_text.h"
#include "ffi/request_method.h"
#include "http/sse/sse_stream.h"
#include "runtime/runtime.h"

namespace tessark::ffi {

HandleRegistry<SseHandle>& sse_handles() {
  static auto* registry = new HandleRegistry<SseHandle>();
  return *registry;
}

bool is_sse_handle_destroyed(uint64_t handle) { return destroyed_sse_handles().contains(handle); }

std::string sse_event_json(std::string_view kind, std::string_view text) {
  json::Writer w;
  w.begin_object().key("data").string(text).key("type").string(kind).end_object();
  return w.take();
}

void deliver_sse_event(tessark_event_callback callback, std::string json, void* user_data) {
  deliver_event(callback, "sse_event", std::move(json), user_data);
}

namespace {

std::string fault_text(std::string_view what_failed, std::exception_ptr e) {
  std::string detail(what_failed);
  if (std::string what = exception_text(e); !what.empty()) detail += ": " + what;
  return TessarkError::internal(std::move(detail)).display();
}

// An event that cannot be built or handed over is lost; the task goes on to its end.
bool deliver_quietly(tessark_event_callback callback, std::string_view kind, std::string_view text, void* user_data) {
  try {
    deliver_sse_event(callback, sse_event_json(kind, text), user_data);
    return true;
  } catch (...) {
    return false;
  }
}

// A destroyed handle's connection must not run on unseen: it may have been marked before it was
// handed out, when no later destroy would stop it.
void retire(uint64_t handle, SseHandle& sse) {
  sse.client.close();
  sse_handles().remove(handle);
}

asio::awaitable<void> forward_sse_events(uint64_t handle, std::shared_ptr<SseHandle> sse,
                                         tessark_event_callback callback, void* user_data) {
  std::exception_ptr fault;
  try {
    for (;;) {
      if (is_sse_handle_destroyed(handle)) break;
      std::optional<SseItem> item = co_await sse->client.recv();
      std::string_view kind = "close";
      std::string text;
      if (item && *item) {
        kind = "data";
        text = std::move(**item);
      } else if (item) {
        kind = "error";
        text = item->error().display();
      }
      if (is_sse_handle_destroyed(handle)) break;
      deliver_sse_event(callback, sse_event_json(kind, text), user_data);
      if (!item) co_return;
    }
    retire(handle, *sse);
    co_return;
  } catch (...) {
    fault = std::current_exception();
  }
  // The connection cannot be followed any more: stop it and still end with "close".
  sse->client.close();
  if (is_sse_handle_destroyed(handle)) co_return;
  deliver_quietly(callback, "error", fault_text("SSE forwarding failed", fault), user_data);
  deliver_quietly(callback, "close", "", user_data);
}

// The connect itself, on the connect thread inside the context of the connection runtime.
uint64_t sse_connect(SseClientConfig config, Runtime& connections, Runtime& forwarding,
                     tessark_event_callback callback, void* user_data) {
  SseClient client = SseClient::create(std::move(config), connections.executor());
  deliver_sse_event(callback, sse_event_json("open", ""), user_data);
  auto sse = std::make_shared<SseHandle>(std::move(client));
  const uint64_t handle = sse_handles().insert(sse);
  try {
    forwarding.spawn(forward_sse_events(handle, sse, callback, user_data));
  } catch (...) {
    retire(handle, *sse);
    throw;
  }
  return handle;
}

uint64_t run_sse_connect(SseClientConfig config, tessark_event_callback callback, void* user_data) {
  Runtime& connections = sse_connection_runtime();
  // Built before anything is registered that no task would forward.
  Runtime& forwarding = sse_event_runtime();
  Runtime::Enter enter(connections);
  return sse_connect(std::move(config), connections, forwarding, callback, user_data);
}

uint64_t connect_on_own_thread(SseClientConfig config, tessark_event_callback callback, void* user_data) {
  uint64_t handle = 0;
  std::thread connect_thread([&] {
    try {
      handle = run_sse_connect(std::move(config), callback, user_data);
    } catch (...) {
      handle = 0;
    }
  });
  connect_thread.join();
  return handle;
}

// The stream's configuration, or the text of the synchronous report for an unreadable argument.
std::expected<SseClientConfig, std::string> one_shot_config(tessark_slice method, tessark_slice url,
                                                            tessark_slice body, const char* headers_json) {
  auto method_text = read_text_argument(method, "method");
  if (!method_text) return std::unexpected(std::move(method_text.error()));
  auto target = read_text_argument(url, "url");
  if (!target) return std::unexpected(std::move(target.error()));
  auto headers = read_headers_argument(headers_json);
  if (!headers) return std::unexpected(std::move(headers.error()));
  SseClientConfig config;
  config.url = target->value_or("/");
  config.method = upper_case_full(method_text->value_or("GET")) == "GET" ? SseMethod::GET : SseMethod::POST;
  config.headers = std::move(*headers);
  if (auto bytes = slice_bytes(body)) config.body = utf8::to_valid_lossy(*bytes);
  config.timeout_ms = 30000;
  config.reconnect = std::nullopt;
  config.circuit_breaker = std::nullopt;
  return config;
}

asio::awaitable<void> sse_stream_task(SseClientConfig config, tessark_event_callback callback, void* user_data) {
  bool ended = false;
  std::exception_ptr fault;
  try {
    // A delivery that throws has not reached the callback, so the stream has not ended yet.
    auto finish = [&](std::string_view kind, std::string_view text) {
      deliver_sse_event(callback, sse_event_json(kind, text), user_data);
      ended = true;
    };
    Result<SseStream> stream = co_await SseStream::connect(std::move(config));
    if (!stream) {
      finish("error", stream.error().display());
      co_return;
    }
    deliver_sse_event(callback, sse_event_json("open", ""), user_data);
    for (;;) {
      std::optional<SseItem> item = co_await stream->next_line();
      if (!item) {
        finish("close", "");
        co_return;
      }
      if (!*item) {
        finish("error", item->error().display());
        co_return;
      }
      deliver_sse_event(callback, sse_event_json("data", **item), user_data);
    }
  } catch (...) {
    fault = std::current_exception();
  }
  if (!ended) deliver_quietly(callback, "error", fault_text("SSE stream task failed", fault), user_data);
}

}  // namespace
}  // namespace tessark::ffi

using namespace tessark;
using namespace tessark::ffi;

extern "C" {

TESSARK_EXPORT uint64_t tessark_sse_connect(const char* config_json, tessark_event_callback callback,
                                            void* user_data) {
  try {
    if (config_json == nullptr || callback == nullptr) return 0;
    std::string_view text(config_json, std::strlen(config_json));
    // Text that is not UTF-8 reads as empty, which the reader refuses.
    if (!utf8::is_valid(text)) text = {};
    auto config = SseClientConfig::from_json(text);
    if (!config) return 0;
    return connect_on_own_thread(std::move(*config), callback, user_data);
  } catch (...) {
    return 0;
  }
}

TESSARK_EXPORT void tessark_sse_close(uint64_t sse) {
  try {
    if (sse == 0) return;
    if (auto found = sse_handles().get(sse)) found->client.close();
  } catch (...) {
  }
}

TESSARK_EXPORT void tessark_sse_destroy(uint64_t sse) {
  try {
    if (sse == 0) return;
    // Marked first, so the forwarding task delivers nothing of the closing connection.
    destroyed_sse_handles().mark_destroyed(sse);
    if (auto found = sse_handles().get(sse)) found->client.close();
    sse_handles().remove(sse);
  } catch (...) {
  }
}

TESSARK_EXPORT int32_t tessark_sse_ready_state(uint64_t sse) {
  try {
    if (sse == 0) return -1;
    auto found = sse_handles().get(sse);
    return found ? static_cast<int32_t>(found->client.ready_state()) : -1;
  } catch (...) {
    return -1;
  }
}

TESSARK_EXPORT char* tessark_sse_last_event_id(uint64_t sse) {
  try {
    if (sse == 0) return nullptr;
    auto found = sse_handles().get(sse);
    if (!found) return nullptr;
    std::string id = found->client.last_event_id();
    found.reset();
    if (id.find('\0') != std::string::npos) id.clear();
    return library_text(id);
  } catch (...) {
    return nullptr;
  }
}

TESSARK_EXPORT void tessark_sse_stream(uint64_t handle, tessark_slice method, tessark_slice url, tessark_slice body,
                                       const char* headers_json, tessark_event_callback callback, void* user_data) {
  try {
    if (handle == 0 || callback == nullptr) return;
    auto config = one_shot_config(method, url, body, headers_json);
    // Reported like any failure of the stream, but at once: no request is made.
    if (!config) return deliver_sse_event(callback, sse_event_json("error", config.error()), user_data);
    sse_event_runtime().spawn(sse_stream_task(std::move(*config), callback, user_data));
  } catch (...) {
  }
}

}  // extern "C"
