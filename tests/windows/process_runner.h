// Helpers for Windows-side tests: lay out directories, start a program as a user would, read
// everything it writes to standard output and its full 32-bit exit code.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace wintest {

// The directory that holds this test program and the built binaries beside it.
std::wstring BinDirectory();

// A fresh directory under the temporary folder, named after `label`.
std::wstring MakeTestDirectory(const std::wstring& label);

// Creates `path` and every missing parent.
void CreateDirectories(const std::wstring& path);

// Copies the built binary `name` from BinDirectory() to `target` (a full path).
void CopyBuilt(const std::wstring& name, const std::wstring& target);

// The names in `directory` that match `pattern` ("*.dmp"; "*" gives all but "." and ".."), none
// when the directory does not exist.
std::set<std::wstring> FileNames(const std::wstring& directory, const std::wstring& pattern);

// The names in `directory` that match `pattern` and are not in `before`, in order.
std::vector<std::wstring> NewFileNames(const std::wstring& directory, const std::wstring& pattern,
                                       const std::set<std::wstring>& before);

// Where faultkeep.exe writes this user's dumps: <local application data>\Quorsa\Tiv\CrashDumps.
// Empty when the folder lookup fails.
std::wstring CrashDumpDirectory();

void WriteTextFile(const std::wstring& path, const std::string& text);

// One argument quoted so that the standard command-line rules give it back unchanged.
std::wstring QuoteArgument(const std::wstring& argument);

struct Finished {
    std::uint32_t processId;
    std::uint32_t exitCode;
    std::string output;  // standard output, bytes as written
    bool timedOut;       // still running after two minutes, and ended by the watchdog
};

// Runs `program` with argument 0 `argument0` followed by `arguments`, in `currentDirectory`
// (empty: this process's), with standard output read through a pipe and no other handle. A
// program still running after two minutes is ended, with timedOut set.
Finished Start(const std::wstring& program, const std::wstring& argument0,
             const std::vector<std::wstring>& arguments,
             const std::wstring& currentDirectory = L"");

// Start() with argument 0 the program's path.
Finished Start(const std::wstring& program, const std::vector<std::wstring>& arguments = {});

// Whether a crash's code `actual` stands for `expected`. Under the CPU emulation that runs 32-bit
// Wine here, a fault that the processor raises (an access violation, a stack overflow, ...)
// arrives as an illegal instruction, 0xC000001D: on the 32-bit build that code stands in for such
// a fault, and only for one. A code raised in software (a C++ exception, abort()) arrives as
// raised on every build.
bool IsCode(std::uint32_t actual, std::uint32_t expected);

// UTF-16 code units of `text` as hex, e.g. "0041 4e2d".
std::string HexUnits(const std::wstring& text);

}  // namespace wintest
