// Stands in for faultkeep.exe when the hand-off's latency is measured: as soon as it runs, it
// writes the performance counter to stamp.txt beside itself, then exits, which ends the hand-off.
#include "bench/stamp.h"

#include <string>

int wmain() {
    const std::uint64_t now = bench::Now();
    std::wstring path(MAX_PATH, L'\0');
    path.resize(::GetModuleFileNameW(nullptr, path.data(), MAX_PATH));
    path = path.substr(0, path.rfind(L'\\')) + L"\\stamp.txt";
    bench::WriteNumber(path.c_str(), now);
    return 0;
}
