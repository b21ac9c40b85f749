// The yardstick for launcher.exe's start-up: the platform work launcher.exe does before the
// engine runs, done by hand, and the engine called through its import library.
#include "platform/windows_api.h"

#include <shlobj.h>

extern "C" __declspec(dllimport) int __cdecl veklaunch_main(int argc, wchar_t** argv);

namespace {

LONG WINAPI PassOn(EXCEPTION_POINTERS*) {
    return EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    wchar_t localAppData[MAX_PATH];
    if (FAILED(::SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, localAppData))) {
        return 5;
    }
    ::SetUnhandledExceptionFilter(PassOn);
    return veklaunch_main(argc, argv);
}
