#include "faultkeep/rename_retry.h"

namespace faultkeep {

bool IsNameTaken(std::uint32_t error) {
    return error == kErrorFileExists || error == kErrorAlreadyExists;
}

RenameResult ClassifyRenameError(std::uint32_t error) {
    if (IsNameTaken(error)) {
        return RenameResult::kNameTaken;
    }
    if (error == kErrorSharingViolation || error == kErrorLockViolation ||
        error == kErrorAccessDenied) {
        return RenameResult::kBusy;
    }
    return RenameResult::kFailed;
}

RenameOutcome RenameWithRetry(const std::function<RenameResult(unsigned attempt)>& rename,
                              const std::function<void(unsigned milliseconds)>& sleep,
                              unsigned firstAttempt, unsigned lastAttempt) {
    RenameOutcome outcome{RenameResult::kNameTaken, firstAttempt};
    unsigned retries = 0;
    while (outcome.attempt <= lastAttempt) {
        outcome.last = rename(outcome.attempt);
        if (outcome.last == RenameResult::kNameTaken) {
            if (outcome.attempt == lastAttempt) {
                break;
            }
            ++outcome.attempt;
        } else if (outcome.last == RenameResult::kBusy && retries < kBusyRetries) {
            ++retries;
            sleep(kBusyRetryMs);
        } else {
            break;
        }
    }
    return outcome;
}

}  // namespace faultkeep
