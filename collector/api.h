// The same data as the pages, as JSON under /api/: the groups, one group with its reports, one
// report with the reader's report inside it. Times are seconds since 1970 (UTC) and their text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "collector/pages.h"
#include "collector/store.h"

namespace collector {

std::string GroupsJson(const std::vector<GroupRow>& groups, std::int64_t pending);
std::string GroupJson(const GroupRow& group, const std::vector<StoredReport>& reports);
std::string ReportJson(const StoredReport& report);
// {"error": message}
std::string ErrorJson(const std::string& message);

}  // namespace collector
