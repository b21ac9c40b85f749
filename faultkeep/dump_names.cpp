#include "faultkeep/dump_names.h"

#include <algorithm>
#include <cwchar>

namespace faultkeep {

namespace {

wchar_t FoldCase(wchar_t unit) {
    return unit >= L'A' && unit <= L'Z' ? static_cast<wchar_t>(unit - L'A' + L'a') : unit;
}

std::wstring Folded(const std::wstring& text) {
    std::wstring folded = text;
    std::transform(folded.begin(), folded.end(), folded.begin(), FoldCase);
    return folded;
}

bool IsDecimal(wchar_t unit) {
    return unit >= L'0' && unit <= L'9';
}

bool IsHex(wchar_t unit) {
    const wchar_t folded = FoldCase(unit);
    return IsDecimal(folded) || (folded >= L'a' && folded <= L'f');
}

// Reads the case-folded name from `at` on; every step fails without moving past the end.
class Cursor {
public:
    Cursor(const std::wstring& folded, std::size_t at) : text_(folded), at_(at) {}

    bool Literal(const wchar_t* literal) {
        const std::size_t length = std::wcslen(literal);
        if (text_.compare(at_, length, literal) != 0) {
            return false;
        }
        at_ += length;
        return true;
    }

    // Exactly `count` units that satisfy `accepts`.
    bool Exactly(std::size_t count, bool (*accepts)(wchar_t)) {
        return Between(count, count, accepts);
    }

    bool Between(std::size_t least, std::size_t most, bool (*accepts)(wchar_t)) {
        std::size_t count = 0;
        while (at_ + count < text_.size() && count < most && accepts(text_[at_ + count])) {
            ++count;
        }
        if (count < least) {
            return false;
        }
        at_ += count;
        return true;
    }

    bool AtEnd() const { return at_ == text_.size(); }
    std::size_t At() const { return at_; }

private:
    const std::wstring& text_;
    std::size_t at_;
};

}  // namespace

std::optional<DumpAge> AgeOfDump(const std::wstring& tag, const std::wstring& name) {
    const std::wstring folded = Folded(name);
    const std::wstring foldedTag = Folded(tag);
    if (tag.empty() || folded.compare(0, foldedTag.size(), foldedTag) != 0) {
        return std::nullopt;
    }
    Cursor cursor(folded, foldedTag.size());
    if (!cursor.Literal(L"-")) {
        return std::nullopt;
    }
    const std::size_t timeStart = cursor.At();
    if (!cursor.Exactly(8, IsDecimal) || !cursor.Literal(L"t") || !cursor.Exactly(6, IsDecimal)) {
        return std::nullopt;
    }
    const std::size_t timeEnd = cursor.At();
    if (!cursor.Literal(L"z-") || !cursor.Between(1, 8, IsHex) || !cursor.Literal(L"-") ||
        !cursor.Between(1, 8, IsHex)) {
        return std::nullopt;
    }
    unsigned long attempt = 1;
    if (cursor.Literal(L"-")) {
        const std::size_t attemptStart = cursor.At();
        if (!cursor.Between(1, 9, IsDecimal)) {
            return std::nullopt;
        }
        attempt = std::wcstoul(folded.c_str() + attemptStart, nullptr, 10);
    }
    if (!cursor.Literal(L".dmp") || !cursor.AtEnd()) {
        return std::nullopt;
    }
    return DumpAge{folded.substr(timeStart, timeEnd - timeStart), attempt, folded};
}

std::wstring DumpFileName(const std::wstring& tag, const UtcTime& time, std::uint32_t processId,
                          std::uint32_t threadId, unsigned attempt) {
    wchar_t rest[96];
    std::swprintf(rest, 96, L"-%04u%02u%02uT%02u%02u%02uZ-%x-%x", time.year, time.month, time.day,
                  time.hour, time.minute, time.second, static_cast<unsigned>(processId),
                  static_cast<unsigned>(threadId));
    std::wstring name = tag + rest;
    if (attempt >= 2) {
        name += L"-" + std::to_wstring(attempt);
    }
    return name + L".dmp";
}

bool IsDumpOf(const std::wstring& tag, const std::wstring& name) {
    return AgeOfDump(tag, name).has_value();
}

}  // namespace faultkeep
