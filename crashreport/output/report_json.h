// The report as one JSON object, for a script: the same facts as its text (the object's shape is
// in the README).
#pragma once

#include "crashreport/report.h"

#include <string>

namespace crashreport {

// The object and a line break.
std::string FormatJson(const Report& report);

}  // namespace crashreport
