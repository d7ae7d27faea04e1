/*
 * Serialises one level change; the order of the calls is the order of the members, so a new key
 * must be inserted at its sorted place.
 */
#include "http/observability/quality_change_json.h"

#include "core/json_writer.h"

namespace tessark {

std::string quality_change_json(const RttStats& stats, QualityLevel level, std::optional<QualityLevel> previous) {
  json::Writer w;
  w.begin_object();
  w.key("avg_rtt_ms").unsigned_integer(stats.avg_rtt_ms);
  w.key("jitter_ms").unsigned_integer(stats.jitter_ms);
  w.key("level").string(to_string(level));
  w.key("previous_level");
  // Without a previous level the member is still written, as null, and the trend reads "unknown".
  if (previous) {
    w.string(to_string(*previous));
  } else {
    w.null();
  }
  w.key("sample_count").unsigned_integer(stats.sample_count);
  w.key("trend").string(to_string(quality_trend(previous, level)));
  w.end_object();
  return w.take();
}

}  // namespace tessark
