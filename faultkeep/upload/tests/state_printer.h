// How a ReportState reads in a failed expectation.
#pragma once

#include "faultkeep/upload/report_state.h"

#include <ostream>

namespace faultkeep::upload {

inline void PrintTo(const ReportState& state, std::ostream* out) {
    *out << '{' << FormatReportState(state) << "next " << state.next << '}';
}

}  // namespace faultkeep::upload
