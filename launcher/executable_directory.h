// Where the running executable lies, so that its companions are always taken from beside it,
// whatever the current directory is.
#pragma once

#include "platform/platform.h"

#include <string>

namespace launcher {

// The part of `path` before its last backslash (only '\\' separates), or the whole path when it
// holds none. C:\start.exe gives "C:".
std::wstring GetDirectoryOfPath(const std::wstring& path);

// The directory of the running executable, without a trailing backslash. Throws std::runtime_error
// "cannot get the module file name" when the system gives no path or only a cut-off one; an
// allocation failure propagates as std::bad_alloc.
std::wstring GetExecutableDirectory(const platform::Platform& platform);

}  // namespace launcher
