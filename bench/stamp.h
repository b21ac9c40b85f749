// Numbers the bench programs hand each other through small files: a performance-counter reading
// or a byte count, as decimal text.
#pragma once

#include "platform/windows_api.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace bench {

inline std::uint64_t Now() {
    LARGE_INTEGER counter;
    ::QueryPerformanceCounter(&counter);
    return static_cast<std::uint64_t>(counter.QuadPart);
}

inline void WriteNumber(const wchar_t* path, std::uint64_t number) {
    char text[32];
    const int length = std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(number));
    const HANDLE file = ::CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        DWORD written = 0;
        ::WriteFile(file, text, static_cast<DWORD>(length), &written, nullptr);
        ::CloseHandle(file);
    }
}

// The number in `path`, or 0 when there is none.
inline std::uint64_t ReadNumber(const std::wstring& path) {
    const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return 0;
    }
    char text[32] = {};
    DWORD read = 0;
    ::ReadFile(file, text, sizeof text - 1, &read, nullptr);
    ::CloseHandle(file);
    return std::strtoull(text, nullptr, 10);
}

}  // namespace bench
