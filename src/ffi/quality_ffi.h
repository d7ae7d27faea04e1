#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/tessark_error.h"
#include "http/observability/network_quality_monitor.h"

namespace tessark::ffi {

// The probe target when the caller gives none that can be read.
inline constexpr std::string_view kDefaultProbeUrl = "https://www.example.com";

// "quality_result": after a success five members in a fixed order (level, avg_rtt_ms, jitter_ms,
// packet_loss_rate, connection_type); after a failure six in ascending order, "error" among them.
std::string quality_result_json(const Result<uint64_t>& probe, const RttStats& stats, ConnectionType type);

// The history text of a monitor's statistics; none: the monitor is busy.
std::string quality_history_json(const std::optional<RttStats>& stats);

}  // namespace tessark::ffi
