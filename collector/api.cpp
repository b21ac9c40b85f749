// Upload fields are whatever bytes a client sent: invalid UTF-8 in them is replaced on output
// (U+FFFD) rather than making the answer fail.
#include "collector/api.h"

#include <nlohmann/json.hpp>

#include "collector/html.h"

namespace collector {
namespace {

using nlohmann::json;

std::string Dump(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

const char* StateName(ReportState state) {
    switch (state) {
    case ReportState::kPending:
        return "pending";
    case ReportState::kProcessed:
        return "processed";
    case ReportState::kFailed:
        return "failed";
    }
    return "";
}

json GroupObject(const GroupRow& row) {
    const GroupSummary& group = row.group;
    json days = json::array();
    for (const DayCount& day : row.days) days.push_back({{"day", day.day}, {"count", day.count}});
    return {{"id", group.groupId},           {"signature", group.signature},
            {"count", group.count},          {"installations", group.installations},
            {"first_seen", group.firstSeen}, {"first_seen_text", UtcTime(group.firstSeen)},
            {"last_seen", group.lastSeen},   {"last_seen_text", UtcTime(group.lastSeen)},
            {"versions", group.versions},    {"days", days}};
}

json ReportSummary(const StoredReport& report) {
    json fields = json::array();
    for (const Field& field : report.fields) {
        fields.push_back({{"name", field.name}, {"value", field.value}});
    }
    return {{"id", report.id},
            {"received", report.received},
            {"received_text", UtcTime(report.received)},
            {"client", report.client},
            {"fields", fields},
            {"dump_size", report.dumpSize},
            {"dump", "/reports/" + report.id + "/dump"},
            {"state", StateName(report.state)},
            {"failure", report.failure.empty() ? json() : json(report.failure)},
            {"signature", report.signature.empty() ? json() : json(report.signature)},
            {"group", report.groupId.empty() ? json() : json(report.groupId)},
            {"symbols_missing", report.symbolsMissing}};
}

}  // namespace

std::string GroupsJson(const std::vector<GroupRow>& groups, std::int64_t pending) {
    json array = json::array();
    for (const GroupRow& row : groups) array.push_back(GroupObject(row));
    return Dump({{"groups", array}, {"pending", pending}});
}

std::string GroupJson(const GroupRow& group, const std::vector<StoredReport>& reports) {
    json object = GroupObject(group);
    json array = json::array();
    for (const StoredReport& report : reports) array.push_back(ReportSummary(report));
    object["reports"] = array;
    return Dump(object);
}

std::string ReportJson(const StoredReport& report) {
    json object = ReportSummary(report);
    json parsed = json::parse(report.reportJson, nullptr, false);
    object["report"] = parsed.is_discarded() ? json() : parsed;
    return Dump(object);
}

std::string ErrorJson(const std::string& message) { return Dump({{"error", message}}); }

}  // namespace collector
