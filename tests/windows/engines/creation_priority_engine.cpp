// An engine that crashes (a write through a null pointer on the calling thread, after it prints
// "crashing: <thread id>" and flushes) once it has made launcher.exe's CreateProcessW give a new
// process the priority class among its creation flags, as Windows does and Wine does not: the
// dump tool's own priority class then shows what the crash hand-off asked for. That puts this
// module's code on the crash path, which only a test may do.
#include "platform/windows_api.h"

#include <cstdio>
#include <cstring>

namespace {

using CreateProcessFunction = decltype(&::CreateProcessW);

CreateProcessFunction g_createProcess = nullptr;

constexpr DWORD kPriorityClasses = IDLE_PRIORITY_CLASS | BELOW_NORMAL_PRIORITY_CLASS |
                                   NORMAL_PRIORITY_CLASS | ABOVE_NORMAL_PRIORITY_CLASS |
                                   HIGH_PRIORITY_CLASS | REALTIME_PRIORITY_CLASS;

// The process starts suspended, so that its first instruction already runs in its class.
BOOL WINAPI CreateProcessInItsClass(LPCWSTR application, LPWSTR commandLine,
                                    LPSECURITY_ATTRIBUTES processAttributes,
                                    LPSECURITY_ATTRIBUTES threadAttributes, BOOL inherit,
                                    DWORD flags, LPVOID environment, LPCWSTR directory,
                                    LPSTARTUPINFOW startup, LPPROCESS_INFORMATION process) {
    if (!g_createProcess(application, commandLine, processAttributes, threadAttributes, inherit,
                         flags | CREATE_SUSPENDED, environment, directory, startup, process)) {
        return FALSE;
    }
    if ((flags & kPriorityClasses) != 0) {
        ::SetPriorityClass(process->hProcess, flags & kPriorityClasses);
    }
    if ((flags & CREATE_SUSPENDED) == 0) {
        ::ResumeThread(process->hThread);
    }
    return TRUE;
}

// Points the executable's import of kernel32's CreateProcessW at CreateProcessInItsClass; false
// when it has no such import.
bool RedirectCreateProcess() {
    auto* const base = reinterpret_cast<BYTE*>(::GetModuleHandleW(nullptr));
    const auto* const dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* const nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& imports =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    for (auto* module = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base +
                                                                       imports.VirtualAddress);
         module->Name != 0; ++module) {
        if (_stricmp(reinterpret_cast<const char*>(base + module->Name), "kernel32.dll") != 0) {
            continue;
        }
        const auto* name =
            reinterpret_cast<const IMAGE_THUNK_DATA*>(base + module->OriginalFirstThunk);
        auto* slot = reinterpret_cast<IMAGE_THUNK_DATA*>(base + module->FirstThunk);
        for (; name->u1.AddressOfData != 0; ++name, ++slot) {
            if (IMAGE_SNAP_BY_ORDINAL(name->u1.Ordinal) ||
                std::strcmp(reinterpret_cast<const char*>(
                                reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(
                                    base + name->u1.AddressOfData)->Name),
                            "CreateProcessW") != 0) {
                continue;
            }
            DWORD protection = 0;
            if (!::VirtualProtect(&slot->u1.Function, sizeof slot->u1.Function, PAGE_READWRITE,
                                  &protection)) {
                return false;
            }
            g_createProcess = reinterpret_cast<CreateProcessFunction>(slot->u1.Function);
            slot->u1.Function = reinterpret_cast<ULONG_PTR>(&CreateProcessInItsClass);
            ::VirtualProtect(&slot->u1.Function, sizeof slot->u1.Function, protection, &protection);
            return true;
        }
    }
    return false;
}

}  // namespace

extern "C" __declspec(dllexport) int __cdecl veklaunch_main(int, wchar_t**) {
    if (!RedirectCreateProcess()) {
        std::printf("creation priority engine: the executable imports no CreateProcessW\n");
        return 90;
    }
    std::printf("crashing: %lu\n", ::GetCurrentThreadId());
    std::fflush(stdout);
    *static_cast<volatile int*>(nullptr) = 0;
    return 91;
}
