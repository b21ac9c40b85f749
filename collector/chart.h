// The small chart of a group's crashes per day, drawn on the server as SVG.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "collector/store.h"

namespace collector {

inline constexpr int kChartDays = 14;

// An inline <svg> with one bar per day for the kChartDays days that end on the day of `now`
// (UTC), each bar's height in proportion to the busiest day's, each with a <title> of its date
// and count; days without crashes are empty.
std::string DailyChart(const std::vector<DayCount>& days, std::int64_t now);

}  // namespace collector
