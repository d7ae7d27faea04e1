#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <asio.hpp>

#include "http/observability/network_quality_monitor.h"
#include "runtime/watched_flag.h"

namespace tessark {

// Receives each event of a monitor task (name and JSON text) synchronously on the task's thread.
using QualityEventSink = std::function<void(std::string_view event_type, std::string json)>;

// Probes base_url + "/" every interval_ms (the first at once; ticks missed during a slow probe are
// caught up back to back) and sends "quality_change" whenever the level differs from that of the
// last event. Failed probes are passed over. Ends when the flag turns true, when the sender goes,
// when cancelled through asio, or at once for an interval of 0.
asio::awaitable<void> quality_monitor_task(NetworkQualityMonitor monitor, std::string base_url, uint64_t interval_ms,
                                           QualityEventSink sink, WatchedFlag::Receiver shutdown);

}  // namespace tessark
