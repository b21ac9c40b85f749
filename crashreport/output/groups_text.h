// The groups of many dumps as a person reads them: for each group its count and signature, then
// its newest dump's time, exception and path.
#pragma once

#include "crashreport/grouping.h"

#include <string>

namespace crashreport {

// Nothing when no dump was read: the lines on standard error have said why of each.
std::string GroupsText(const Grouping& grouping);

}  // namespace crashreport
