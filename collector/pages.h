// The collector's web pages, rendered on the server: the crash groups, one group's reports, one
// report, and the login form. Every string from a dump or an upload is escaped on its way in.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "collector/store.h"

namespace collector {

struct GroupRow {
    GroupSummary group;
    std::vector<DayCount> days;
};

std::string LoginPage(const std::string& message);
std::string GroupsPage(const std::vector<GroupRow>& groups, std::int64_t pending, std::int64_t now);
std::string GroupPage(const GroupRow& group, const std::vector<StoredReport>& reports,
                      std::int64_t now);
std::string ReportPage(const StoredReport& report);
// A short page for an answer that is not found or not allowed.
std::string MessagePage(const std::string& title, const std::string& message);

}  // namespace collector
