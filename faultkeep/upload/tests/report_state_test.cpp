#include "faultkeep/upload/report_state.h"
#include "faultkeep/upload/tests/state_printer.h"

#include <gtest/gtest.h>

namespace faultkeep::upload {
namespace {

TEST(ReportState, RoundTripsEachState) {
    for (const ReportState& state : {ReportState{UploadState::kPending, 0, 0, ""},
                                     ReportState{UploadState::kPending, 7, 1'800'000'000, ""},
                                     ReportState{UploadState::kSent, 1, 0, "CrashID=bp-1"},
                                     ReportState{UploadState::kRejected, 2, 0, "HTTP 400"}}) {
        const auto parsed = ParseReportState(FormatReportState(state));
        ASSERT_TRUE(parsed) << FormatReportState(state);
        EXPECT_EQ(*parsed, state) << FormatReportState(state);
    }
    EXPECT_EQ(FormatReportState({UploadState::kSent, 1, 0, "a\nstate rejected"}),
              "state sent\nattempts 1\nid a?state rejected\n");
}

TEST(ReportState, RefusesWhatItDidNotWrite) {
    for (const char* text :
         {"", "state pending", "state done\n", "attempts 1\n", "state sent\nattempts x\n",
          "state sent\nother 1\n", "state pending\nnext\n"}) {
        EXPECT_FALSE(ParseReportState(text)) << text;
    }
    EXPECT_EQ(StateFileName(L"t-1.dmp"), L"t-1.dmp.upload");
}

}  // namespace
}  // namespace faultkeep::upload
