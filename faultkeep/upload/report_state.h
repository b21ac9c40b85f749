// The upload state kept beside each dump, as the file <dump name>.upload, written whole or absent
// like the dump itself: pending (with its attempts and the earliest time of the next), sent (with
// the server's report id) or rejected (with the reason). A dump without one was written while
// uploads were off, and stays on the user's machine. Portable: the text is parsed and written
// here and tested natively.
//
//   state pending          state sent              state rejected
//   attempts 2             attempts 1              attempts 1
//   next 1765800000        id CrashID=bp-3f1c...   reason HTTP 400
#pragma once

#include "faultkeep/retention.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace faultkeep::upload {

// Retention's, which deletes a dump's state with it.
inline constexpr const wchar_t* kStateSuffix = kUploadStateSuffix;

// The longest server id or reason kept: an answer is a short line, a longer one is cut.
inline constexpr std::size_t kMaxStateText = 256;

enum class UploadState { kPending, kSent, kRejected };

struct ReportState {
    UploadState state = UploadState::kPending;
    unsigned attempts = 0;
    std::int64_t next = 0;  // pending: not before this time (seconds since 1970, UTC)
    std::string text;       // sent: the server's id; rejected: why

    bool operator==(const ReportState&) const = default;
};

// The state file's name for dump `dumpName`.
std::wstring StateFileName(const std::wstring& dumpName);

// `text` as it may stand in a state file: printable ASCII, at most kMaxStateText characters, other
// bytes as '?', so that no answer from a server can forge a line.
std::string StateText(std::string_view text);

std::string FormatReportState(const ReportState& state);

// Nullopt when `text` is not a state file this program wrote (a damaged one is treated as
// pending by the caller: a dump is never lost to a bad state file).
std::optional<ReportState> ParseReportState(std::string_view text);

}  // namespace faultkeep::upload
