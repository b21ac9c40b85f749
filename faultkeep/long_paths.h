// The long form of Windows paths ("\\?\C:\...", "\\?\UNC\server\share\..."), which file
// functions take beyond MAX_PATH (260) characters. Portable, so that it is tested natively.
#pragma once

#include <cstddef>
#include <string>

namespace faultkeep {

// The long form of a full path, as GetFullPathNameW gives it: "C:\a" -> "\\?\C:\a",
// "\\server\share\a" -> "\\?\UNC\server\share\a". The long form takes every character
// literally, so '/' becomes '\'. A path in the long form already, a device path ("\\.\") and
// anything that is not a full path come back as they are.
std::wstring LongPathForm(const std::wstring& fullPath);

// How many leading characters of a long-form path name its root ("\\?\C:\",
// "\\?\UNC\server\share\"), which exists or not but is never created; 0 for a path that is not
// in the long form.
std::size_t LongPathRootLength(const std::wstring& longPath);

// `name` in `directory`, with one separator between them.
std::wstring Join(const std::wstring& directory, const std::wstring& name);

// The dump directory as people read it and as file functions take it: faultkeep opens every
// file in it through `opened`, so that a long directory works.
struct DumpDirectory {
    std::wstring shown;   // the full path: for messages and the printed path of the dump
    std::wstring opened;  // its long form, so that no length limit applies below 32767
};

// The dump directory whose full path, as GetFullPathNameW gives it, is `fullPath`.
DumpDirectory DumpDirectoryOf(const std::wstring& fullPath);

}  // namespace faultkeep
