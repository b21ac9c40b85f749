// A dravencore.dll planted where the launcher must never look. Loading it shows at once.
#include "platform/windows_api.h"

extern "C" __declspec(dllexport) int __cdecl veklaunch_main(int, wchar_t**) { return 66; }

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        static const char line[] = "DECOY LOADED\r\n";
        DWORD written = 0;
        ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), line, sizeof line - 1, &written, nullptr);
    }
    return TRUE;
}
