#include "faultkeep/long_paths.h"

#include <algorithm>

namespace faultkeep {

namespace {

constexpr wchar_t kLongPrefix[] = L"\\\\?\\";
constexpr wchar_t kLongUncPrefix[] = L"\\\\?\\UNC\\";
constexpr std::size_t kLongPrefixLength = 4;
constexpr std::size_t kLongUncPrefixLength = 8;

bool IsSeparator(wchar_t unit) {
    return unit == L'\\' || unit == L'/';
}

bool IsDriveLetter(wchar_t unit) {
    return (unit >= L'a' && unit <= L'z') || (unit >= L'A' && unit <= L'Z');
}

bool StartsWith(const std::wstring& text, const wchar_t* prefix, std::size_t length) {
    return text.compare(0, length, prefix) == 0;
}

// The end of the path component that starts at `from`, separator included when there is one.
std::size_t AfterComponent(const std::wstring& path, std::size_t from) {
    const std::size_t separator = path.find(L'\\', from);
    return separator == std::wstring::npos ? path.size() : separator + 1;
}

}  // namespace

std::wstring LongPathForm(const std::wstring& fullPath) {
    std::wstring path = fullPath;
    const bool drive = path.size() >= 3 && IsDriveLetter(path[0]) && path[1] == L':' &&
                       IsSeparator(path[2]);
    const bool unc = path.size() >= 3 && IsSeparator(path[0]) && IsSeparator(path[1]) &&
                     path[2] != L'?' && path[2] != L'.' && !IsSeparator(path[2]);
    if (!drive && !unc) {
        return path;
    }
    std::replace(path.begin(), path.end(), L'/', L'\\');
    return drive ? kLongPrefix + path : kLongUncPrefix + path.substr(2);
}

std::size_t LongPathRootLength(const std::wstring& longPath) {
    if (StartsWith(longPath, kLongUncPrefix, kLongUncPrefixLength)) {
        return AfterComponent(longPath, AfterComponent(longPath, kLongUncPrefixLength));
    }
    if (!StartsWith(longPath, kLongPrefix, kLongPrefixLength)) {
        return 0;
    }
    return AfterComponent(longPath, kLongPrefixLength);
}

std::wstring Join(const std::wstring& directory, const std::wstring& name) {
    const wchar_t last = directory[directory.size() - 1];
    return last == L'\\' || last == L'/' ? directory + name : directory + L"\\" + name;
}

DumpDirectory DumpDirectoryOf(const std::wstring& fullPath) {
    DumpDirectory directory{fullPath, L""};
    // The long form takes a path as it is; a directory to create has no trailing separator,
    // unless it is a drive's root.
    while (directory.shown.size() > 3 && directory.shown.back() == L'\\') {
        directory.shown.pop_back();
    }
    directory.opened = LongPathForm(directory.shown);
    return directory;
}

}  // namespace faultkeep
