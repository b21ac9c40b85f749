#include "faultkeep/dump_types.h"

namespace faultkeep {

Expected<std::uint32_t> WriteFirstAccepted(const DumpAttempt& attempt) {
    Error failure;
    for (const std::uint32_t type : kDumpTypes) {
        const Expected<void> written = attempt(type);
        if (written) {
            return type;
        }
        failure = written.error();
    }
    return failure;
}

}  // namespace faultkeep
