// The one choice between the printed forms: a report or the groups of many dumps, as text for a
// person or as JSON for a script.
#pragma once

#include "crashreport/grouping.h"
#include "crashreport/report.h"

#include <string>

namespace crashreport {

enum class Format { kText, kJson };

std::string Print(const Report& report, Format format);
std::string Print(const Grouping& grouping, Format format);

}  // namespace crashreport
