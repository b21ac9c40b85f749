// The groups of many dumps as one JSON object, for a script: each group with every path, and the
// dumps that could not be read with why.
#pragma once

#include "crashreport/grouping.h"

#include <string>

namespace crashreport {

// The object and a line break; also when no dump was read, so that a script always gets one.
std::string GroupsJson(const Grouping& grouping);

}  // namespace crashreport
