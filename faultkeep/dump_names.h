// Names of the dumps faultkeep writes, and which of them retention removes. Portable, like the
// argument parser, so that both are tested natively.
//
//   <tag>-<yyyymmdd>T<hhmmss>Z-<pid>-<tid>[-<n>].dmp      e.g. brivok-20261215T061500Z-1f4-a.dmp
//
// The UTC time comes first and has a fixed width, so names sort by age; pid and tid are lowercase
// hex; -<n> (n >= 2) only appears when the plain name is taken. A dump in progress is named
// <final name>.tmp, which the pattern does not match, so retention never removes another
// writer's unfinished dump.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace faultkeep {

// How many of its own dumps a directory keeps, the one just written included.
inline constexpr std::size_t kDumpsKept = 20;
// How many bytes of its own dumps a directory keeps at most, the one just written included.
inline constexpr std::uint64_t kDumpBytesKept = std::uint64_t{128} << 20;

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

// A file found in the dump directory.
struct FoundFile {
    std::wstring name;
    std::uint64_t size = 0;
};

// The names among `files` to delete so that `newest` (the dump just written, kept whatever its
// time and size) and the newest other dumps of `tag` remain: at most `keep` dumps and `maxBytes`
// bytes in all. Other dumps are kept newest first while both bounds hold; the first that would
// break one goes, and every older one with it, so that what remains is always the newest. Names
// that are not dumps of `tag` are never returned. Oldest first.
std::vector<std::wstring> DumpsToDelete(const std::wstring& tag,
                                        const std::vector<FoundFile>& files,
                                        const std::wstring& newest, std::size_t keep,
                                        std::uint64_t maxBytes);

}  // namespace faultkeep
