#include "core.h"

#include <algorithm>
#include <stdexcept>

namespace kelmarin {

Measurement::Measurement(std::string name_, double value_, std::string unit_, std::string source_)
    : name(std::move(name_)), value(value_), unit(std::move(unit_)), source(std::move(source_)) {
  if (std::find(SOURCES.begin(), SOURCES.end(), source) == SOURCES.end()) {
    throw std::invalid_argument(
        "Measurement.source must be one of ('measured', 'estimated', 'none'), got '" + source + "'");
  }
}

std::string_view to_string(CacheOutcome outcome) {
  switch (outcome) {
    case CacheOutcome::Off: return "off";
    case CacheOutcome::Bypassed: return "bypassed";
    case CacheOutcome::Miss: return "miss";
    case CacheOutcome::Hit: return "hit";
    case CacheOutcome::Stale: return "stale";
  }
  return "off";
}

}  // namespace kelmarin
