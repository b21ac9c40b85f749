// The dates come from the store (SQLite's date()) and are compared as text: YYYY-MM-DD sorts as
// the days do.
#include "collector/chart.h"

#include <algorithm>
#include <ctime>
#include <map>

#include "collector/html.h"

namespace collector {
namespace {

constexpr int kBarWidth = 8;
constexpr int kGap = 2;
constexpr int kHeight = 32;

std::string Day(std::int64_t secondsSince1970) {
    const std::time_t time = static_cast<std::time_t>(secondsSince1970);
    std::tm parts{};
    gmtime_r(&time, &parts);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &parts);
    return text;
}

}  // namespace

std::string DailyChart(const std::vector<DayCount>& days, std::int64_t now) {
    std::map<std::string, std::int64_t> counts;
    for (const DayCount& day : days) counts[day.day] = day.count;
    std::vector<std::pair<std::string, std::int64_t>> shown;
    for (int i = kChartDays - 1; i >= 0; --i) {
        const std::string day = Day(now - std::int64_t{i} * 86400);
        const auto found = counts.find(day);
        shown.emplace_back(day, found == counts.end() ? 0 : found->second);
    }
    std::int64_t busiest = 1;
    for (const auto& [day, count] : shown) busiest = std::max(busiest, count);
    const int width = kChartDays * (kBarWidth + kGap);
    std::string svg = "<svg class=\"chart\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
                      std::to_string(width) + "\" height=\"" + std::to_string(kHeight) +
                      "\" role=\"img\" aria-label=\"crashes per day, last " +
                      std::to_string(kChartDays) + " days\">";
    svg += "<line x1=\"0\" y1=\"" + std::to_string(kHeight - 0.5) + "\" x2=\"" +
           std::to_string(width) + "\" y2=\"" + std::to_string(kHeight - 0.5) +
           "\" stroke=\"#bbb\"/>";
    for (std::size_t i = 0; i < shown.size(); ++i) {
        const auto& [day, count] = shown[i];
        const int height =
            count == 0 ? 0 : std::max<int>(1, static_cast<int>(count * (kHeight - 1) / busiest));
        svg += "<rect x=\"" + std::to_string(i * (kBarWidth + kGap)) + "\" y=\"" +
               std::to_string(kHeight - 1 - height) + "\" width=\"" + std::to_string(kBarWidth) +
               "\" height=\"" + std::to_string(height) + "\" fill=\"#c0392b\"><title>" +
               Escape(day) + ": " + std::to_string(count) + "</title></rect>";
    }
    return svg + "</svg>";
}

}  // namespace collector
