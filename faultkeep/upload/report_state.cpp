#include "faultkeep/upload/report_state.h"

#include <charconv>

namespace faultkeep::upload {
namespace {

constexpr const char* kStateNames[] = {"pending", "sent", "rejected"};

template <typename T>
bool ReadNumber(std::string_view text, T& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::wstring StateFileName(const std::wstring& dumpName) { return dumpName + kStateSuffix; }

std::string StateText(std::string_view text) {
    std::string kept(text.substr(0, kMaxStateText));
    for (char& c : kept) {
        if (c < 0x20 || c > 0x7E) {
            c = '?';
        }
    }
    return kept;
}

std::string FormatReportState(const ReportState& state) {
    std::string text = std::string("state ") + kStateNames[static_cast<int>(state.state)] + "\n" +
                       "attempts " + std::to_string(state.attempts) + "\n";
    switch (state.state) {
    case UploadState::kPending:
        text += "next " + std::to_string(state.next) + "\n";
        break;
    case UploadState::kSent:
        text += "id " + StateText(state.text) + "\n";
        break;
    case UploadState::kRejected:
        text += "reason " + StateText(state.text) + "\n";
        break;
    }
    return text;
}

std::optional<ReportState> ParseReportState(std::string_view text) {
    ReportState state;
    bool named = false;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        if (end == std::string_view::npos) {
            return std::nullopt;  // the last line is cut off: not a whole file
        }
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        const std::size_t space = line.find(' ');
        if (space == std::string_view::npos) {
            return std::nullopt;
        }
        const std::string_view key = line.substr(0, space);
        const std::string_view value = line.substr(space + 1);
        if (key == "state") {
            named = false;
            for (int i = 0; i < 3; ++i) {
                if (value == kStateNames[i]) {
                    state.state = static_cast<UploadState>(i);
                    named = true;
                }
            }
            if (!named) {
                return std::nullopt;
            }
        } else if (key == "attempts") {
            if (!ReadNumber(value, state.attempts)) {
                return std::nullopt;
            }
        } else if (key == "next") {
            if (!ReadNumber(value, state.next)) {
                return std::nullopt;
            }
        } else if (key == "id" || key == "reason") {
            state.text = StateText(value);
        } else {
            return std::nullopt;
        }
    }
    if (!named) {
        return std::nullopt;
    }
    return state;
}

}  // namespace faultkeep::upload
