// An engine for tests: veklaunch_main does what its first argument says.
//   return N   returns N (decimal, may be negative)
//   echo       prints the argument count, then each argument's UTF-16 code units in hex
//   crash HOW  crashes; HOW is one of
//              access-violation  a write through a null pointer on the calling (main) thread
//              msvc-exception    RaiseException with the code of a C++ exception thrown by code
//                                built with Microsoft's compiler (0xE06D7363)
//              thread            an access violation on a thread the engine starts
//              two-threads       two engine threads fault at the same moment
//              six-threads       six engine threads fault at the same moment: a crash storm
//              stack-overflow    unbounded recursion on the calling (main) thread
//              thread-stack-overflow  unbounded recursion on a thread the engine starts
//              loader-lock-stack-overflow  unbounded recursion on a thread the engine starts,
//                                while that thread holds the loader lock, as it does inside a
//                                module's initialisation or a TLS callback
//              fiber-stack-overflow  unbounded recursion in a fiber on the calling (main) thread
//              abort             the C runtime's abort() on the calling (main) thread
//              two-aborts        abort() on an engine thread and then, once the dump tool that
//                                the first started is running (its "started-*.txt" beside the
//                                launcher, as the stand-in tool leaves), on a second one, which
//                                first leaves "second-abort.txt" beside the launcher
//              Before crashing it prints "crashing: <thread id>[ <thread id>...]" and flushes.
//   freeze     hangs as a frozen program does: a thread it starts spins for ever and the main
//              thread blocks on an event no one sets; first it prints
//              "frozen: <process id> <main thread id> <spinning thread id>" and flushes
#include "platform/windows_api.h"

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>

namespace {

HANDLE g_go = nullptr;  // released once every crashing thread is ready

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

// Takes the loader lock the way the loader does for a module's initialisation, and keeps it.
// (A stack overflow inside a module's own initialisation would do the same, but Wine's loader
// catches exceptions there, and Windows' does on some versions.)
DWORD WINAPI OverflowingWithTheLoaderLockThread(void*) {
    using LockLoaderLock = LONG(NTAPI*)(ULONG flags, ULONG* state, ULONG_PTR* cookie);
    const auto lock = reinterpret_cast<LockLoaderLock>(reinterpret_cast<void (*)()>(
        ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "LdrLockLoaderLock")));
    ULONG_PTR cookie = 0;
    if (lock == nullptr || lock(0, nullptr, &cookie) < 0) {
        return 92;
    }
    return static_cast<DWORD>(Recurse(0));
}

void* g_mainFiber = nullptr;

VOID WINAPI OverflowingFiber(void*) {
    Recurse(0);
    ::SwitchToFiber(g_mainFiber);
}

DWORD WINAPI FaultingThread(void*) {
    ::WaitForSingleObject(g_go, INFINITE);
    Fault();
    return 0;
}

DWORD WINAPI OverflowingThread(void*) {
    return static_cast<DWORD>(Recurse(0));
}

// The launcher's directory, where the stand-in dump tool leaves its files.
std::wstring LauncherDirectory() {
    wchar_t path[MAX_PATH];
    const DWORD count = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    const std::wstring launcher(path, count);
    return launcher.substr(0, launcher.rfind(L'\\'));
}

bool AnyFile(const std::wstring& pattern) {
    WIN32_FIND_DATAW found;
    const HANDLE search = ::FindFirstFileW(pattern.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        return false;
    }
    ::FindClose(search);
    return true;
}

DWORD WINAPI AbortingThread(void*) { std::abort(); }

// Aborts while the first abort's hand-off waits for its tool. Should no tool start, it gives up
// waiting after a minute and aborts all the same.
DWORD WINAPI SecondAbortingThread(void*) {
    const std::wstring directory = LauncherDirectory();
    for (int waited = 0; waited < 1200 && !AnyFile(directory + L"\\started-*.txt"); ++waited) {
        ::Sleep(50);
    }
    const HANDLE marker = ::CreateFileW((directory + L"\\second-abort.txt").c_str(), GENERIC_WRITE,
                                        0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ::CloseHandle(marker);
    std::abort();
}

int AbortTwice() {
    DWORD ids[2] = {};
    const HANDLE threads[2] = {
        ::CreateThread(nullptr, 0, AbortingThread, nullptr, CREATE_SUSPENDED, &ids[0]),
        ::CreateThread(nullptr, 0, SecondAbortingThread, nullptr, CREATE_SUSPENDED, &ids[1]),
    };
    std::printf("crashing: %lu %lu\n", ids[0], ids[1]);
    std::fflush(stdout);
    ::ResumeThread(threads[0]);
    ::ResumeThread(threads[1]);
    ::WaitForMultipleObjects(2, threads, TRUE, INFINITE);
    return 91;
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
    if (std::wcscmp(how, L"abort") == 0) {
        std::printf("crashing: %lu\n", ::GetCurrentThreadId());
        std::fflush(stdout);
        std::abort();
    }
    if (std::wcscmp(how, L"two-aborts") == 0) {
        return AbortTwice();
    }
    if (std::wcscmp(how, L"stack-overflow") == 0) {
        std::printf("crashing: %lu\n", ::GetCurrentThreadId());
        std::fflush(stdout);
        return Recurse(0);
    }
    if (std::wcscmp(how, L"thread-stack-overflow") == 0) {
        DWORD id = 0;
        const HANDLE thread = ::CreateThread(nullptr, 0, OverflowingThread, nullptr, 0, &id);
        std::printf("crashing: %lu\n", id);
        std::fflush(stdout);
        ::WaitForSingleObject(thread, INFINITE);
        return 95;
    }
    if (std::wcscmp(how, L"loader-lock-stack-overflow") == 0) {
        DWORD id = 0;
        const HANDLE thread =
            ::CreateThread(nullptr, 0, OverflowingWithTheLoaderLockThread, nullptr, 0, &id);
        std::printf("crashing: %lu\n", id);
        std::fflush(stdout);
        ::WaitForSingleObject(thread, INFINITE);
        return 94;
    }
    if (std::wcscmp(how, L"fiber-stack-overflow") == 0) {
        std::printf("crashing: %lu\n", ::GetCurrentThreadId());
        std::fflush(stdout);
        g_mainFiber = ::ConvertThreadToFiber(nullptr);
        ::SwitchToFiber(::CreateFiber(0, OverflowingFiber, nullptr));
        return 93;
    }
    const struct {
        const wchar_t* how;
        int threads;
    } faultingThreads[] = {{L"thread", 1}, {L"two-threads", 2}, {L"six-threads", 6}};
    int threads = 0;
    for (const auto& kind : faultingThreads) {
        if (std::wcscmp(how, kind.how) == 0) {
            threads = kind.threads;
        }
    }
    if (threads == 0) {
        std::printf("test engine: unknown crash\n");
        return 97;
    }
    g_go = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE started[6] = {};
    DWORD ids[6] = {};
    for (int i = 0; i < threads; ++i) {
        started[i] = ::CreateThread(nullptr, 0, FaultingThread, nullptr, 0, &ids[i]);
    }
    std::printf("crashing:");
    for (int i = 0; i < threads; ++i) {
        std::printf(" %lu", ids[i]);
    }
    std::printf("\n");
    std::fflush(stdout);
    ::SetEvent(g_go);
    ::WaitForMultipleObjects(static_cast<DWORD>(threads), started, TRUE, INFINITE);
    return 96;
}

volatile unsigned long g_spins = 0;

DWORD WINAPI SpinningThread(void*) {
    for (;;) {
        g_spins = g_spins + 1;
    }
}

int Freeze() {
    DWORD spinner = 0;
    ::CreateThread(nullptr, 0, SpinningThread, nullptr, 0, &spinner);
    const HANDLE never = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::printf("frozen: %lu %lu %lu\n", ::GetCurrentProcessId(), ::GetCurrentThreadId(), spinner);
    std::fflush(stdout);
    ::WaitForSingleObject(never, INFINITE);
    return 95;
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
    if (std::wcscmp(command, L"freeze") == 0) {
        return Freeze();
    }
    std::printf("test engine: unknown command\n");
    return 99;
}
