// The sample engine, dravencore.dll: shows what the launcher hands over. It prints the arguments
// it received and returns the exit code asked for; it can also be asked to crash, to show the
// crash hand-off.
//
//   launcher.exe [--exit N] [--crash access-violation|exception|thread|stack-overflow|abort]
//                [anything else...]
//
// "exception" raises what an engine built with Microsoft's C++ compiler raises for a throw that
// nothing catches (0xE06D7363). A GCC-built engine's own uncaught throw would end in its own
// statically linked runtime's std::terminate, which the launcher never sees. "stack-overflow"
// recurses without end; "abort" calls the C runtime's abort(), as a failed assert does.
#include "platform/windows_api.h"

#include <cstdio>
#include <cstdlib>
#include <cwchar>

namespace {

void Fault() {
    *static_cast<volatile int*>(nullptr) = 0;
}

// Each call keeps a page of its own alive, so the compiler can neither drop the recursion nor turn
// it into a loop.
volatile int g_bottom = -1;  // never reached; keeps the recursion from looking endless

int Recurse(int depth) {
    if (depth == g_bottom) {
        return 0;
    }
    volatile char page[4096];
    page[depth % sizeof page] = static_cast<char>(depth);
    return Recurse(depth + 1) + page[0];
}

DWORD WINAPI FaultingThread(void*) {
    Fault();
    return 0;
}

void Crash(const wchar_t* how) {
    std::fflush(stdout);
    if (std::wcscmp(how, L"exception") == 0) {
        ::RaiseException(0xE06D7363, EXCEPTION_NONCONTINUABLE, 0, nullptr);
    } else if (std::wcscmp(how, L"stack-overflow") == 0) {
        Recurse(0);
    } else if (std::wcscmp(how, L"abort") == 0) {
        std::abort();
    } else if (std::wcscmp(how, L"thread") == 0) {
        const HANDLE thread = ::CreateThread(nullptr, 0, FaultingThread, nullptr, 0, nullptr);
        ::WaitForSingleObject(thread, INFINITE);
    } else {
        Fault();
    }
}

}  // namespace

extern "C" __declspec(dllexport) int __cdecl veklaunch_main(int argc, wchar_t** argv) {
    int exitCode = 0;
    std::printf("dravencore sample engine: %d argument(s)\n", argc);
    for (int i = 0; i < argc; ++i) {
        std::printf("  [%d] %ls\n", i, argv[i]);
    }
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::wcscmp(argv[i], L"--exit") == 0) {
            exitCode = static_cast<int>(std::wcstol(argv[i + 1], nullptr, 0));
        } else if (std::wcscmp(argv[i], L"--crash") == 0) {
            std::printf("crashing: %ls\n", argv[i + 1]);
            std::fflush(stdout);
            Crash(argv[i + 1]);
        }
    }
    std::printf("returning %d\n", exitCode);
    return exitCode;
}
