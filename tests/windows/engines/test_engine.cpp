// An engine for tests: veklaunch_main does what its first argument says.
//   return N   returns N (decimal, may be negative)
//   echo       prints the argument count, then each argument's UTF-16 code units in hex
//   crash HOW  crashes; HOW is one of
//              access-violation  a write through a null pointer on the calling (main) thread
//              msvc-exception    RaiseException with the code of a C++ exception thrown by code
//                                built with Microsoft's compiler (0xE06D7363)
//              thread            an access violation on a thread the engine starts
//              two-threads       two engine threads fault at the same moment
//              Before crashing it prints "crashing: <thread id>[ <thread id>]" and flushes.
#include "platform/windows_api.h"

#include <cstdio>
#include <cstdlib>
#include <cwchar>

namespace {

HANDLE g_go = nullptr;  // released once every crashing thread is ready

void Fault() {
    *static_cast<volatile int*>(nullptr) = 0;
}

DWORD WINAPI FaultingThread(void*) {
    ::WaitForSingleObject(g_go, INFINITE);
    Fault();
    return 0;
}

int Crash(const wchar_t* how) {
    if (std::wcscmp(how, L"access-violation") == 0 || std::wcscmp(how, L"msvc-exception") == 0) {
        std::printf("crashing: %lu\n", ::GetCurrentThreadId());
        std::fflush(stdout);
        if (how[0] == L'm') {
            ::RaiseException(0xE06D7363, EXCEPTION_NONCONTINUABLE, 0, nullptr);
        }
        Fault();
        return 98;
    }
    const int threads = std::wcscmp(how, L"thread") == 0 ? 1 : std::wcscmp(how, L"two-threads") == 0 ? 2 : 0;
    if (threads == 0) {
        std::printf("test engine: unknown crash\n");
        return 97;
    }
    g_go = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE started[2] = {};
    DWORD ids[2] = {};
    for (int i = 0; i < threads; ++i) {
        started[i] = ::CreateThread(nullptr, 0, FaultingThread, nullptr, 0, &ids[i]);
    }
    if (threads == 1) {
        std::printf("crashing: %lu\n", ids[0]);
    } else {
        std::printf("crashing: %lu %lu\n", ids[0], ids[1]);
    }
    std::fflush(stdout);
    ::SetEvent(g_go);
    ::WaitForMultipleObjects(static_cast<DWORD>(threads), started, TRUE, INFINITE);
    return 96;
}

}  // namespace

extern "C" __declspec(dllexport) int __cdecl veklaunch_main(int argc, wchar_t** argv) {
    if (argc < 2) {
        return 0;
    }
    const wchar_t* const command = argv[1];
    if (std::wcscmp(command, L"return") == 0 && argc > 2) {
        return static_cast<int>(std::wcstol(argv[2], nullptr, 10));
    }
    if (std::wcscmp(command, L"echo") == 0) {
        std::printf("%d\n", argc);
        for (int i = 0; i < argc; ++i) {
            for (const wchar_t* unit = argv[i]; *unit != L'\0'; ++unit) {
                std::printf(unit == argv[i] ? "%04x" : " %04x", static_cast<unsigned>(*unit));
            }
            std::printf("\n");
        }
        return 0;
    }
    if (std::wcscmp(command, L"crash") == 0 && argc > 2) {
        return Crash(argv[2]);
    }
    std::printf("test engine: unknown command\n");
    return 99;
}
