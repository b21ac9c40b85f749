#include "launcher/launch_engine.h"

#include "launcher/executable_directory.h"

#include <exception>
#include <string>

namespace launcher {

int LaunchEngine(const platform::Platform& platform, int argc, wchar_t** argv, std::FILE* out) {
    std::wstring enginePath;
    try {
        enginePath = GetExecutableDirectory(platform);
        enginePath += L'\\';
        enginePath += kEngineModuleName;
    } catch (const std::exception& failure) {
        std::fprintf(out, "exception: %s\n", failure.what());
        return -1;
    }

    // While the engine loads, a missing import or a damaged file must not make the loader open a
    // box and wait for a click (older Windows do): it fails, and the one line says why. The mode
    // can only be read by setting it, so it is set twice; the caller's mode is back right after.
    const std::uint32_t errorMode = platform.SetErrorMode(kFailCriticalErrors);
    platform.SetErrorMode(errorMode | kFailCriticalErrors);
    // Kept loaded for the life of the process: the engine's code runs until the process ends.
    const platform::ModuleHandle engine = platform.LoadLibraryW(enginePath.c_str());
    const auto error = engine == nullptr ? static_cast<int>(platform.GetLastError()) : 0;
    platform.SetErrorMode(errorMode);
    if (engine == nullptr) {
        std::fprintf(out, "cannot load the engine module: %d\n", error);
        return -1;
    }

    const platform::ProcAddress address = platform.GetProcAddress(engine, kEngineEntryName);
    if (address == nullptr) {
        std::fprintf(out, "cannot get the function's address\n");
        return -1;
    }

    const auto entry = reinterpret_cast<EngineEntry>(address);
    return entry(argc, argv);
}

}  // namespace launcher
