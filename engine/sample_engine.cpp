// The sample engine, dravencore.dll: shows what the launcher hands over. It prints the arguments
// it received and returns the exit code asked for; it can also be asked to crash, to show the
// crash hand-off.
//
//   launcher.exe [--exit N] [--crash access-violation|exception|thread] [anything else...]
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <stdexcept>
#include <thread>

namespace {

[[noreturn]] void Crash(const wchar_t* how) {
    if (std::wcscmp(how, L"exception") == 0) {
        throw std::runtime_error("the sample engine threw on request");
    }
    if (std::wcscmp(how, L"thread") == 0) {
        std::thread([] { Crash(L"access-violation"); }).join();
    }
    std::fflush(stdout);
    *static_cast<volatile int*>(nullptr) = 0;
    std::abort();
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
