// The one choice between the printed forms.
#include "crashreport/output/output.h"

#include "crashreport/output/groups_json.h"
#include "crashreport/output/groups_text.h"
#include "crashreport/output/report_json.h"
#include "crashreport/output/report_text.h"

namespace crashreport {

std::string Print(const Report& report, Format format) {
    return format == Format::kJson ? FormatJson(report) : FormatReport(report);
}

std::string Print(const Grouping& grouping, Format format) {
    return format == Format::kJson ? GroupsJson(grouping) : GroupsText(grouping);
}

}  // namespace crashreport
