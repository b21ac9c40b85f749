#include "faultkeep/dump_types.h"

namespace faultkeep {

DumpOutcome WriteFirstAccepted(const DumpAttempt& attempt) {
    DumpOutcome outcome;
    for (const std::uint32_t type : kDumpTypes) {
        outcome.failure = attempt(type);
        if (outcome.failure.empty()) {
            outcome.written = true;
            outcome.type = type;
            return outcome;
        }
    }
    return outcome;
}

}  // namespace faultkeep
