#pragma once

#include <optional>
#include <string>

#include "http/observability/quality_level.h"

namespace tessark {

// The "quality_change" payload: six members in ascending key order.
std::string quality_change_json(const RttStats& stats, QualityLevel level, std::optional<QualityLevel> previous);

}  // namespace tessark
