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

// The parts of a dump's name that order it: its time, then its attempt number.
struct Age {
    std::wstring time;   // yyyymmddthhmmss, case-folded
    unsigned long attempt;
    std::wstring folded;  // the whole name, the last tie-breaker, so that order is total
};

bool ParseDumpName(const std::wstring& tag, const std::wstring& name, Age& age) {
    const std::wstring folded = Folded(name);
    const std::wstring foldedTag = Folded(tag);
    if (tag.empty() || folded.compare(0, foldedTag.size(), foldedTag) != 0) {
        return false;
    }
    Cursor cursor(folded, foldedTag.size());
    if (!cursor.Literal(L"-")) {
        return false;
    }
    const std::size_t timeStart = cursor.At();
    if (!cursor.Exactly(8, IsDecimal) || !cursor.Literal(L"t") || !cursor.Exactly(6, IsDecimal)) {
        return false;
    }
    const std::size_t timeEnd = cursor.At();
    if (!cursor.Literal(L"z-") || !cursor.Between(1, 8, IsHex) || !cursor.Literal(L"-") ||
        !cursor.Between(1, 8, IsHex)) {
        return false;
    }
    unsigned long attempt = 1;
    if (cursor.Literal(L"-")) {
        const std::size_t attemptStart = cursor.At();
        if (!cursor.Between(1, 9, IsDecimal)) {
            return false;
        }
        attempt = std::wcstoul(folded.c_str() + attemptStart, nullptr, 10);
    }
    if (!cursor.Literal(L".dmp") || !cursor.AtEnd()) {
        return false;
    }
    age = Age{folded.substr(timeStart, timeEnd - timeStart), attempt, folded};
    return true;
}

}  // namespace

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
    Age ignored;
    return ParseDumpName(tag, name, ignored);
}

std::vector<std::wstring> DumpsToDelete(const std::wstring& tag,
                                        const std::vector<FoundFile>& files,
                                        const std::wstring& newest, std::size_t keep,
                                        std::uint64_t maxBytes) {
    struct Dump {
        Age age;
        const FoundFile* file;
    };
    const std::wstring foldedNewest = Folded(newest);
    std::uint64_t bytesKept = 0;  // the newest dump's, until the others are counted
    std::vector<Dump> others;
    for (const FoundFile& file : files) {
        Age age;
        if (!ParseDumpName(tag, file.name, age)) {
            continue;
        }
        if (age.folded == foldedNewest) {
            bytesKept = file.size;
        } else {
            others.push_back(Dump{age, &file});
        }
    }
    // Newest first.
    std::sort(others.begin(), others.end(), [](const Dump& left, const Dump& right) {
        if (left.age.time != right.age.time) {
            return left.age.time > right.age.time;
        }
        if (left.age.attempt != right.age.attempt) {
            return left.age.attempt > right.age.attempt;
        }
        return left.age.folded > right.age.folded;
    });
    const std::size_t othersKept = keep == 0 ? 0 : keep - 1;
    std::size_t kept = 0;
    for (; kept < others.size() && kept < othersKept; ++kept) {
        const std::uint64_t room = bytesKept < maxBytes ? maxBytes - bytesKept : 0;
        if (others[kept].file->size > room) {
            break;
        }
        bytesKept += others[kept].file->size;
    }
    std::vector<std::wstring> doomed;
    for (std::size_t i = others.size(); i-- > kept;) {
        doomed.push_back(others[i].file->name);
    }
    return doomed;
}

}  // namespace faultkeep
