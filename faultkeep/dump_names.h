// Names of the dumps faultkeep writes. Portable, like the argument parser, so that it is tested
// natively.
//
//   <tag>-<yyyymmdd>T<hhmmss>Z-<pid>-<tid>[-<n>].dmp      e.g. brivok-20261215T061500Z-1f4-a.dmp
//
// The UTC time comes first and has a fixed width, so names sort by age; pid and tid are lowercase
// hex; -<n> (n >= 2) only appears when the plain name is taken. A dump in progress is named
// <final name>.tmp, which the pattern does not match, so retention never removes another
// writer's unfinished dump.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>

namespace faultkeep {

inline constexpr wchar_t kTemporarySuffix[] = L".tmp";

struct UtcTime {
    unsigned year;
    unsigned month;
    unsigned day;
    unsigned hour;
    unsigned minute;
    unsigned second;
};

// `attempt` 1 gives the plain name, attempt n >= 2 the name with -<n>.
std::wstring DumpFileName(const std::wstring& tag, const UtcTime& time, std::uint32_t processId,
                          std::uint32_t threadId, unsigned attempt);

// True when `name` is a dump of product `tag` by the pattern above; the tag, letters in the
// pattern and hex digits match in either case, as the file system does.
bool IsDumpOf(const std::wstring& tag, const std::wstring& name);

// What orders dumps by age: the time in the name, then the attempt number, then the whole name
// case-folded, so that the order is total.
struct DumpAge {
    std::wstring time;  // yyyymmddthhmmss, case-folded
    unsigned long attempt = 1;
    std::wstring folded;

    auto operator<=>(const DumpAge&) const = default;
};

// The age of `name` when it is a dump of `tag` (IsDumpOf); nullopt otherwise.
std::optional<DumpAge> AgeOfDump(const std::wstring& tag, const std::wstring& name);

}  // namespace faultkeep
