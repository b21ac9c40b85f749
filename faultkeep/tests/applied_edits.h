// A dump file as it reads after faultkeep's edits: the format layer's test helper, under the name
// faultkeep's tests and fuzzers use.
#pragma once

#include "formats/testing/applied_edits.h"

namespace faultkeep::testing {

using formats::testing::Applied;

}  // namespace faultkeep::testing
