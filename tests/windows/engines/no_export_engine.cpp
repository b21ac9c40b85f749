// A module that loads and initialises but exports no veklaunch_main. Its initialisation writes a
// line straight to standard output, so a test can see that it ran.
#include "platform/windows_api.h"

extern "C" __declspec(dllexport) int __cdecl some_other_entry() { return 0; }

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        static const char line[] = "no-export engine initialised\r\n";
        DWORD written = 0;
        ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), line, sizeof line - 1, &written, nullptr);
    }
    return TRUE;
}
