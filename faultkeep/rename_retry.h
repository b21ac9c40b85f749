// Giving a finished dump its final name. Portable, so that the retrying and the sorting of
// errors are tested natively.
#pragma once

#include "faultkeep/error.h"

#include <cstdint>
#include <functional>

namespace faultkeep {

// How a no-replace rename went.
enum class RenameResult {
    kDone,
    kNameTaken,  // a file of that name exists: try the next name
    kBusy,       // someone has the file open (a virus scanner, an indexer): try again shortly
    kFailed,     // anything else
};

// Whether `error` says that a file of the name asked for exists.
bool IsNameTaken(std::uint32_t error);

// What a failed no-replace rename's `error` means: a taken name; a file that someone holds open
// (a sharing or lock violation, or the access denied that a file deleted while still open gives);
// anything else is a failure.
RenameResult ClassifyRenameError(std::uint32_t error);

// A busy file is retried this often, this far apart: five seconds in all, ample for a scanner to
// let go, and short against the crash hand-off's wait.
inline constexpr unsigned kBusyRetries = 50;
inline constexpr unsigned kBusyRetryMs = 100;

struct RenameOutcome {
    RenameResult last;  // kDone, or why the last try failed
    unsigned attempt;   // the name number of the last try
};

// Calls `rename(attempt)` from `firstAttempt` on: a taken name moves on to the next number, up to
// `lastAttempt`; a busy file is tried again under the same name after `sleep(kBusyRetryMs)`, at
// most kBusyRetries times in all; success or any other failure ends it.
RenameOutcome RenameWithRetry(const std::function<RenameResult(unsigned attempt)>& rename,
                              const std::function<void(unsigned milliseconds)>& sleep,
                              unsigned firstAttempt, unsigned lastAttempt);

}  // namespace faultkeep
