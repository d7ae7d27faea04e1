// The network-quality exports of the C interface. Every export catches everything and answers with
// its fixed failure value; no exception reaches the C caller.

#include "ffi/quality_ffi.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "core/json_writer.h"
#include "ffi/event_delivery.h"
#include "ffi/ffi_json.h"
#include "ffi/ffi_arguments.h"
#include "ffi/ffi_runtimes.h"
#include "ffi/library_text.h"
#include "http/observability/quality_monitor_task.h"
#include "runtime/cancellation_token.h"
#include "runtime/fifo_semaphore.h"
#include "runtime/race.h"
#include "runtime/runtime.h"
#include "runtime/watched_flag.h"
#include "tessark.h"

// One subscription as the C caller holds it: the task's shutdown flag and the means to abort it.
struct tessark_subscription {
  tessark::WatchedFlag::Sender shutdown;
  tessark::CancellationToken abort;
};

namespace tessark::ffi {

namespace {

constexpr std::string_view kQualityResult = "quality_result";

// The process-wide monitor of evaluations and the history. The one-permit FIFO semaphore is its
// asynchronous mutex: evaluations take turns in the order they asked.
struct SharedQualityMonitor {
  FifoSemaphore lock{1};
  NetworkQualityMonitor monitor;
};

std::shared_ptr<SharedQualityMonitor> quality_monitor() {
  static auto* monitor = new std::shared_ptr<SharedQualityMonitor>(std::make_shared<SharedQualityMonitor>());
  return *monitor;
}

// Only recognises the pointers handed out; the records themselves are owned by their callers.
struct SubscriptionList {
  std::mutex mu;
  std::vector<tessark_subscription*> live;
};

SubscriptionList& subscriptions() {
  static auto* list = new SubscriptionList();
  return *list;
}

bool take_subscription(tessark_subscription* s) {
  auto& list = subscriptions();
  std::lock_guard lock(list.mu);
  auto it = std::find(list.live.begin(), list.live.end(), s);
  if (it == list.live.end()) return false;
  list.live.erase(it);
  return true;
}

// What an evaluation reports when the library itself failed before it had a result.
std::string fault_result_json(std::string_view what) {
  return quality_result_json(fail(TessarkError::internal("quality evaluation failed: " + std::string(what))),
                             RttStats{}, ConnectionType::Unknown);
}

void deliver_quietly(tessark_event_callback callback, std::string payload, void* user_data) {
  try {
    deliver_event(callback, kQualityResult, std::move(payload), user_data);
  } catch (...) {
  }
}

asio::awaitable<void> evaluate_quality_task(std::string url, std::shared_ptr<SharedQualityMonitor> shared,
                                            tessark_event_callback callback, void* user_data) {
  std::string payload;
  std::exception_ptr fault;
  try {
    // Held from before the probe until the text is written, and released before the callback
    // runs, so a callback may evaluate again or read the history.
    auto permit = co_await shared->lock.acquire();
    if (!permit) throw std::runtime_error("monitor lock abandoned");
    auto probe = co_await shared->monitor.probe(std::move(url), "/");
    RttStats stats = shared->monitor.stats();
    payload = quality_result_json(probe, stats, shared->monitor.connection_type());
  } catch (...) {
    fault = std::current_exception();
  }
  if (fault) payload = fault_result_json(exception_text(fault, "unknown failure"));
  deliver_quietly(callback, std::move(payload), user_data);
}

QualityEventSink callback_sink(tessark_event_callback callback, void* user_data) {
  return [callback, user_data](std::string_view event_type, std::string json) {
    deliver_event(callback, event_type, std::move(json), user_data);
  };
}

// The task ends by itself, or as soon as `abort` is cancelled, abandoning whatever it awaits.
void spawn_abortable(Runtime& runtime, asio::awaitable<void> task, CancellationToken abort) {
  runtime.spawn([task = std::move(task), abort = std::move(abort)]() mutable -> asio::awaitable<void> {
    try {
      co_await first_of(std::move(task), abort.wait());
    } catch (...) {
    }
  });
}

}  // namespace

std::string quality_result_json(const Result<uint64_t>& probe, const RttStats& stats, ConnectionType type) {
  const QualityLevel level = level_from_stats(stats);
  json::Writer w;
  w.begin_object();
  if (probe) {
    w.key("level").string(to_string(level));
    w.key("avg_rtt_ms").unsigned_integer(stats.avg_rtt_ms);
    w.key("jitter_ms").unsigned_integer(stats.jitter_ms);
    w.key("packet_loss_rate").number(stats.packet_loss_rate);
    w.key("connection_type").string(to_string(type));
  } else {
    w.key("avg_rtt_ms").unsigned_integer(stats.avg_rtt_ms);
    w.key("connection_type").string(to_string(type));
    w.key("error").string(probe.error().display());
    w.key("jitter_ms").unsigned_integer(stats.jitter_ms);
    w.key("level").string(to_string(level));
    w.key("packet_loss_rate").number(stats.packet_loss_rate);
  }
  w.end_object();
  return w.take();
}

std::string quality_history_json(const std::optional<RttStats>& stats) {
  if (!stats) return R"({"current_level":"busy","rtt_samples":null})";
  json::Writer w;
  w.begin_object();
  w.key("current_level").string(to_string(level_from_stats(*stats)));
  w.key("rtt_samples").begin_object();
  w.key("avg_rtt_ms").unsigned_integer(stats->avg_rtt_ms);
  w.key("jitter_ms").unsigned_integer(stats->jitter_ms);
  w.key("max_rtt_ms").unsigned_integer(stats->max_rtt_ms);
  w.key("min_rtt_ms").unsigned_integer(stats->min_rtt_ms);
  w.key("sample_count").unsigned_integer(stats->sample_count);
  w.end_object();
  w.end_object();
  return w.take();
}

}  // namespace tessark::ffi

using namespace tessark;
using namespace tessark::ffi;

extern "C" {

TESSARK_EXPORT void tessark_evaluate_quality(tessark_slice url, tessark_event_callback callback, void* user_data) {
  if (callback == nullptr) return;
  try {
    std::string probe_url = c_str_or_default(url, kDefaultProbeUrl);
    auto shared = quality_monitor();
    quality_runtime().spawn(evaluate_quality_task(std::move(probe_url), std::move(shared), callback, user_data));
  } catch (...) {
    // Nothing could be started; the caller still gets its one result.
    deliver_quietly(callback, fault_result_json(exception_text(std::current_exception(), "unknown failure")), user_data);
  }
}

TESSARK_EXPORT char* tessark_quality_history(void) {
  try {
    auto shared = quality_monitor();
    std::string text;
    if (auto permit = shared->lock.try_acquire()) {
      text = quality_history_json(shared->monitor.stats());
    } else {
      text = quality_history_json(std::nullopt);
    }
    return library_text(text);
  } catch (...) {
    return nullptr;
  }
}

TESSARK_EXPORT tessark_subscription* tessark_quality_subscribe(tessark_slice url, uint32_t interval_ms,
                                                               tessark_event_callback callback, void* user_data) {
  if (callback == nullptr) return nullptr;
  tessark_subscription* record = nullptr;
  try {
    std::string probe_url = c_str_or_default(url, kDefaultProbeUrl);
    // Inside a library callback the task stays on that runtime; a plain thread has none of its own.
    Runtime* runtime = Runtime::current();
    if (runtime == nullptr) runtime = &quality_runtime();

    auto [sender, receiver] = WatchedFlag::create();
    CancellationToken abort;
    auto task = quality_monitor_task(NetworkQualityMonitor(), std::move(probe_url), interval_ms,
                                     callback_sink(callback, user_data), std::move(receiver));

    auto owned = std::make_unique<tessark_subscription>(tessark_subscription{std::move(sender), abort});
    {
      auto& list = subscriptions();
      std::lock_guard lock(list.mu);
      list.live.push_back(owned.get());
    }
    record = owned.release();
    spawn_abortable(*runtime, std::move(task), std::move(abort));
    return record;
  } catch (...) {
    if (record != nullptr && take_subscription(record)) delete record;
    return nullptr;
  }
}

TESSARK_EXPORT void tessark_quality_unsubscribe(tessark_subscription* subscription) {
  if (subscription == nullptr) return;
  try {
    if (!take_subscription(subscription)) return;
    if (subscription->shutdown.receiver_alive()) subscription->shutdown.send(true);
    subscription->abort.cancel();
    delete subscription;
  } catch (...) {
  }
}

}  // extern "C"
