#include "launcher/executable_directory.h"

#include <cstdint>
#include <stdexcept>

namespace launcher {

namespace {

// MAX_PATH: what a module name normally fits in, and the first size asked for.
constexpr std::uint32_t kFirstCapacity = 260;
// The longest path the system handles at all (\\?\ paths of 32767 characters and a terminator).
constexpr std::uint32_t kLargestCapacity = 32768;

}  // namespace

std::wstring GetDirectoryOfPath(const std::wstring& path) {
    const std::wstring::size_type lastBackslash = path.rfind(L'\\');
    if (lastBackslash == std::wstring::npos) {
        return path;
    }
    return path.substr(0, lastBackslash);
}

std::wstring GetExecutableDirectory(const platform::Platform& platform) {
    std::wstring moduleName(kFirstCapacity, L'\0');
    const platform::ModuleHandle executable = platform.GetModuleHandleW();
    for (;;) {
        const auto capacity = static_cast<std::uint32_t>(moduleName.size());
        const std::uint32_t count =
            platform.GetModuleFileNameW(executable, moduleName.data(), capacity);
        if (count == 0) {
            break;
        }
        if (count < capacity) {
            moduleName.resize(count);
            return GetDirectoryOfPath(moduleName);
        }
        // A full buffer means the path was cut off. A cut-off path names some parent directory
        // of the executable, and a dravencore.dll planted there must never be loaded: ask again
        // with more room rather than use it.
        if (capacity == kLargestCapacity) {
            break;
        }
        moduleName.assign(capacity * 2 < kLargestCapacity ? capacity * 2 : kLargestCapacity, L'\0');
    }
    throw std::runtime_error("cannot get the module file name");
}

}  // namespace launcher
