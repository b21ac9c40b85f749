// Runs the measurements and prints their table. Lays out one directory per measurement under the
// temporary folder, with the built launcher.exe and faultkeep.exe from ..\bin beside the bench
// programs from this directory, and starts each program the way a user's shell would.
#include "bench/stamp.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr int kStartupPairs = 41;
constexpr int kHandOffRuns = 21;
constexpr int kDumpRuns = 9;

double g_ticksPerMs = 1.0;

std::wstring Directory() {
    std::wstring path(MAX_PATH, L'\0');
    path.resize(::GetModuleFileNameW(nullptr, path.data(), MAX_PATH));
    return path.substr(0, path.rfind(L'\\'));
}

void Copy(const std::wstring& from, const std::wstring& to) {
    if (!::CopyFileW(from.c_str(), to.c_str(), FALSE)) {
        std::fwprintf(stderr, L"cannot copy %ls to %ls: %lu\n", from.c_str(), to.c_str(), ::GetLastError());
        std::exit(1);
    }
}

struct Run {
    std::uint64_t started;  // just before CreateProcessW
    std::uint64_t ended;    // just after the process ended
};

Run Start(const std::wstring& program, const std::wstring& arguments) {
    std::wstring commandLine = L"\"" + program + L"\" " + arguments;
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    Run run = {bench::Now(), 0};
    if (!::CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                          &startup, &process)) {
        std::fwprintf(stderr, L"cannot start %ls: %lu\n", program.c_str(), ::GetLastError());
        std::exit(1);
    }
    ::WaitForSingleObject(process.hProcess, INFINITE);
    run.ended = bench::Now();
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    return run;
}

double Ms(std::uint64_t from, std::uint64_t to) {
    return static_cast<double>(to - from) / g_ticksPerMs;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

std::set<std::wstring> Dumps(const std::wstring& directory) {
    std::set<std::wstring> names;
    WIN32_FIND_DATAW found;
    const HANDLE search = ::FindFirstFileW((directory + L"\\*.dmp").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            names.insert(found.cFileName);
        } while (::FindNextFileW(search, &found));
        ::FindClose(search);
    }
    return names;
}

void Row(const char* what, double launcher, double reference, const char* target) {
    std::printf("| %-46s | %10.1f | %10.1f | %5.3f | %-8s |\n", what, launcher, reference, launcher / reference, target);
}

}  // namespace

int wmain() {
    LARGE_INTEGER frequency;
    ::QueryPerformanceFrequency(&frequency);
    g_ticksPerMs = static_cast<double>(frequency.QuadPart) / 1000.0;

    const std::wstring here = Directory();
    const std::wstring product = here + L"\\..\\bin";
    wchar_t temp[MAX_PATH];
    ::GetTempPathW(MAX_PATH, temp);
    const std::wstring root = std::wstring(temp) + L"tiv-bench-" + std::to_wstring(::GetCurrentProcessId());
    const std::wstring startup = root + L"\\startup", handOff = root + L"\\handoff", dump = root + L"\\dump";
    for (const std::wstring& directory : {root, startup, handOff, dump}) {
        ::CreateDirectoryW(directory.c_str(), nullptr);
    }
    for (const std::wstring& directory : {startup, handOff, dump}) {
        Copy(product + L"\\launcher.exe", directory + L"\\launcher.exe");
        Copy(here + L"\\dravencore.dll", directory + L"\\dravencore.dll");
    }
    Copy(here + L"\\bench_direct.exe", startup + L"\\bench_direct.exe");
    Copy(here + L"\\bench_stamp_tool.exe", handOff + L"\\faultkeep.exe");
    Copy(product + L"\\faultkeep.exe", dump + L"\\faultkeep.exe");

    // Start-up: pairs, each in alternating order, so that a slow spell of the machine hits both.
    const std::wstring peakFile = startup + L"\\peak.txt";
    std::vector<double> launcherMs, directMs, launcherPeak, directPeak;
    for (int pair = 0; pair < kStartupPairs; ++pair) {
        for (int turn = 0; turn < 2; ++turn) {
            const bool launcher = (turn + pair) % 2 == 0;
            const Run run = Start(startup + (launcher ? L"\\launcher.exe" : L"\\bench_direct.exe"),
                                  L"report \"" + peakFile + L"\"");
            const auto peak = static_cast<double>(bench::ReadNumber(peakFile)) / 1024.0;
            (launcher ? launcherMs : directMs).push_back(Ms(run.started, run.ended));
            (launcher ? launcherPeak : directPeak).push_back(peak);
        }
    }

    // Hand-off: from the engine's fault to the dump tool's first statement, against the time from
    // CreateProcessW to the same tool's first statement when a healthy process starts it.
    const std::wstring faultFile = handOff + L"\\fault.txt", toolFile = handOff + L"\\stamp.txt";
    std::vector<double> handOffMs, plainMs;
    for (int run = 0; run < kHandOffRuns; ++run) {
        Start(handOff + L"\\launcher.exe", L"crash \"" + faultFile + L"\"");
        handOffMs.push_back(Ms(bench::ReadNumber(faultFile), bench::ReadNumber(toolFile)));
        const Run plain = Start(handOff + L"\\faultkeep.exe", L"");
        plainMs.push_back(Ms(plain.started, bench::ReadNumber(toolFile)));
    }

    // Fault to a complete dump: the crashing process ends only once faultkeep.exe is done with it.
    wchar_t localAppData[MAX_PATH];
    ::GetEnvironmentVariableW(L"LOCALAPPDATA", localAppData, MAX_PATH);
    const std::wstring dumps = std::wstring(localAppData) + L"\\Quorsa\\Tiv\\CrashDumps";
    const std::wstring dumpFaultFile = dump + L"\\fault.txt";
    std::vector<double> dumpMs;
    for (int run = 0; run < kDumpRuns; ++run) {
        const std::set<std::wstring> before = Dumps(dumps);
        const Run crashed = Start(dump + L"\\launcher.exe", L"crash \"" + dumpFaultFile + L"\"");
        const std::set<std::wstring> after = Dumps(dumps);
        if (!std::any_of(after.begin(), after.end(), [&](const std::wstring& name) { return before.count(name) == 0; })) {
            std::fwprintf(stderr, L"no new dump in %ls\n", dumps.c_str());
            return 1;
        }
        dumpMs.push_back(Ms(bench::ReadNumber(dumpFaultFile), crashed.ended));
    }

    std::printf("| %-46s | %10s | %10s | %5s | %-8s |\n", "measure (median)", "launcher", "reference", "ratio", "target");
    std::printf("|%s|%s|%s|%s|%s|\n", std::string(48, '-').c_str(), std::string(12, '-').c_str(),
                std::string(12, '-').c_str(), std::string(7, '-').c_str(), std::string(10, '-').c_str());
    Row("start-up wall time, ms (vs. by hand)", Median(launcherMs), Median(directMs), "<= 1.05");
    Row("start-up peak working set, KiB (vs. by hand)", Median(launcherPeak), Median(directPeak), "<= 1.05");
    Row("fault -> dump tool runs, ms (vs. plain start)", Median(handOffMs), Median(plainMs), "<= 1.20");
    std::printf("| %-46s | %10.1f | %10s | %5s | %-8s |\n", "fault -> dump complete, ms", Median(dumpMs), "", "", "");
    std::printf("\n%d start-up pairs, %d hand-offs, %d dumps\n", kStartupPairs, kHandOffRuns, kDumpRuns);
    return 0;
}
