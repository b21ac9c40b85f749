// Stands in for a crashed process, for faultkeep's Windows-side tests. It holds what the crash
// hand-off would: an unnamed manual-reset event and exception pointers in its own memory (a
// record with kSubjectCode and one parameter, kSubjectParameter, and this thread's context). It
// prints, in the hand-off's own formats,
//   0x<pid> 0x<tid> 0x<exception pointers> 0x<event>
// and waits for the event; its exit code says whether the event came: 0 yes, 1 not within the
// wait, 2 the wait failed.
#include "platform/windows_api.h"

#include <cstdio>

namespace {

constexpr DWORD kSubjectCode = 0xE0FA0175;
constexpr ULONG_PTR kSubjectParameter = 0x5EED;
// Only a bound for a faultkeep that never signals: long enough for the slowest Wine start.
constexpr DWORD kWaitMs = 120000;

}  // namespace

int wmain() {
    const HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (event == nullptr) {
        return 2;
    }
    static CONTEXT context;
    ::RtlCaptureContext(&context);
    static EXCEPTION_RECORD record;
    record.ExceptionCode = kSubjectCode;
    record.ExceptionAddress = reinterpret_cast<void*>(&wmain);
    record.NumberParameters = 1;
    record.ExceptionInformation[0] = kSubjectParameter;
    static EXCEPTION_POINTERS pointers{&record, &context};

    std::printf("0x%lx 0x%lx 0x%0*llX 0x%llx\n", ::GetCurrentProcessId(), ::GetCurrentThreadId(),
                static_cast<int>(sizeof(void*) * 2),
                static_cast<unsigned long long>(reinterpret_cast<ULONG_PTR>(&pointers)),
                static_cast<unsigned long long>(reinterpret_cast<ULONG_PTR>(event)));
    std::fflush(stdout);

    switch (::WaitForSingleObject(event, kWaitMs)) {
    case WAIT_OBJECT_0:
        return 0;
    case WAIT_TIMEOUT:
        return 1;
    default:
        return 2;
    }
}
