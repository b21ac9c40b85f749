// The engine the measurements run, built as dravencore.dll:
//   report FILE   writes the process's peak working set so far, in bytes, to FILE
//   crash FILE    writes the performance counter to FILE, then writes through a null pointer
#include "bench/stamp.h"

#include <psapi.h>

#include <cwchar>

extern "C" __declspec(dllexport) int __cdecl veklaunch_main(int argc, wchar_t** argv) {
    if (argc != 3) {
        return 2;
    }
    if (std::wcscmp(argv[1], L"crash") == 0) {
        bench::WriteNumber(argv[2], bench::Now());
        *static_cast<volatile int*>(nullptr) = 0;
        return 3;
    }
    PROCESS_MEMORY_COUNTERS counters = {};
    counters.cb = sizeof counters;
    if (std::wcscmp(argv[1], L"report") != 0 ||
        !::GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof counters)) {
        return 4;
    }
    bench::WriteNumber(argv[2], counters.PeakWorkingSetSize);
    return 0;
}
