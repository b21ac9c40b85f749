// An engine for tests: veklaunch_main does what its first argument says.
//   return N   returns N (decimal, may be negative)
//   echo       prints the argument count, then each argument's UTF-16 code units in hex
#include "platform/windows_api.h"

#include <cstdio>
#include <cstdlib>
#include <cwchar>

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
    std::printf("test engine: unknown command\n");
    return 99;
}
