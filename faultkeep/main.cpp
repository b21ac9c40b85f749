// faultkeep.exe: started by a crashing process's crash hand-off, writes a minidump of that
// process, signals the hand-off's event once done with the process, and keeps the dump directory
// to its newest kDumpsKept dumps. Only Windows XP's interfaces are used.
#include "faultkeep/arguments.h"
#include "faultkeep/codeview_records.h"
#include "faultkeep/dump_names.h"
#include "faultkeep/exit_codes.h"

#include "platform/windows_api.h"

#include <dbghelp.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace faultkeep {
namespace {

// Tried in order. XP's own dbghelp (5.1) predates MiniDumpWithThreadInfo (6.1) and rejects the
// first set; the second still holds threads, modules, unloaded modules and the exception.
const MINIDUMP_TYPE kDumpTypes[] = {
    static_cast<MINIDUMP_TYPE>(MiniDumpWithUnloadedModules | MiniDumpWithIndirectlyReferencedMemory |
                               MiniDumpWithThreadInfo),
    static_cast<MINIDUMP_TYPE>(MiniDumpWithUnloadedModules | MiniDumpWithIndirectlyReferencedMemory),
};

// Plenty for one second's dumps of one thread; beyond that something is wrong with the directory.
constexpr unsigned kMaxAttempts = 100;

class UniqueHandle {
public:
    explicit UniqueHandle(HANDLE handle) : handle_(handle) {}
    ~UniqueHandle() {
        if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE) {
            ::CloseHandle(handle_);
        }
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;

    HANDLE get() const { return handle_; }
    bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }

private:
    HANDLE handle_;
};

// A console gets UTF-16 as is; a pipe or file gets UTF-8, so that a parent reading our output
// sees every character whatever its code page. Line breaks become CR LF.
void Write(DWORD stream, const std::wstring& text) {
    const HANDLE handle = ::GetStdHandle(stream);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
        return;
    }
    std::wstring lines;
    for (const wchar_t unit : text) {
        if (unit == L'\n') {
            lines += L'\r';
        }
        lines += unit;
    }
    DWORD mode = 0;
    DWORD written = 0;
    if (::GetConsoleMode(handle, &mode)) {
        ::WriteConsoleW(handle, lines.data(), static_cast<DWORD>(lines.size()), &written, nullptr);
        return;
    }
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, lines.data(), static_cast<int>(lines.size()),
                                           nullptr, 0, nullptr, nullptr);
    if (size <= 0) {
        return;
    }
    std::string bytes(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, lines.data(), static_cast<int>(lines.size()), bytes.data(),
                          size, nullptr, nullptr);
    ::WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

int Fail(ExitCode code, const std::wstring& message) {
    Write(STD_ERROR_HANDLE, L"faultkeep: " + message + L"\n");
    return static_cast<int>(code);
}

std::wstring Hex(std::uint64_t value, int minimumDigits = 1) {
    std::wstring digits;
    for (; value != 0 || minimumDigits > 0; value >>= 4, --minimumDigits) {
        digits.insert(digits.begin(), L"0123456789abcdef"[value & 0xF]);
    }
    return L"0x" + digits;
}

std::wstring ErrorText(DWORD error) {
    return L"error " + std::to_wstring(error);
}

std::wstring Join(const std::wstring& directory, const std::wstring& name) {
    const wchar_t last = directory[directory.size() - 1];
    return last == L'\\' || last == L'/' ? directory + name : directory + L"\\" + name;
}

bool IsDirectory(const std::wstring& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Creates `path` and its missing parents; 0 or the error that stopped it.
DWORD CreateDirectories(const std::wstring& path) {
    if (::CreateDirectoryW(path.c_str(), nullptr)) {
        return 0;
    }
    DWORD error = ::GetLastError();
    if (error == ERROR_ALREADY_EXISTS) {
        return IsDirectory(path) ? 0 : error;
    }
    const std::size_t cut = path.find_last_of(L"\\/");
    if (error != ERROR_PATH_NOT_FOUND || cut == std::wstring::npos || cut == 0) {
        return error;
    }
    error = CreateDirectories(path.substr(0, cut));
    if (error != 0) {
        return error;
    }
    if (::CreateDirectoryW(path.c_str(), nullptr)) {
        return 0;
    }
    error = ::GetLastError();
    return error == ERROR_ALREADY_EXISTS && IsDirectory(path) ? 0 : error;
}

bool NameTaken(DWORD error) {
    return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS;
}

// Adds the CodeView records that dbghelp left out of the dump in `file` (see codeview_records.h).
// 0, or the error of a read or write of the file that failed; a module whose record cannot be
// read from `process` just keeps none.
DWORD AddCodeViewRecords(HANDLE process, HANDLE file) {
    LONG high = 0;
    const DWORD low = ::SetFilePointer(file, 0, &high, FILE_END);
    if (low == INVALID_SET_FILE_POINTER && ::GetLastError() != NO_ERROR) {
        return ::GetLastError();
    }
    if (high != 0) {
        return 0;  // past what a minidump's 32-bit offsets can point at
    }
    std::vector<std::uint8_t> bytes(low);
    if (::SetFilePointer(file, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER) {
        return ::GetLastError();
    }
    for (DWORD done = 0, read = 0; done < low; done += read) {
        if (!::ReadFile(file, bytes.data() + done, low - done, &read, nullptr)) {
            return ::GetLastError();
        }
        if (read == 0) {
            return ERROR_HANDLE_EOF;
        }
    }
    const minidump::Result<minidump::Minidump> dump = minidump::Minidump::Parse(std::move(bytes));
    if (!dump) {
        return 0;
    }
    const ProcessReader readProcess =
        [process](std::uint64_t address, std::size_t size) -> std::optional<std::vector<std::uint8_t>> {
        std::vector<std::uint8_t> memory(size);
        SIZE_T read = 0;
        if (static_cast<std::uintptr_t>(address) != address ||
            !::ReadProcessMemory(process, reinterpret_cast<const void*>(static_cast<std::uintptr_t>(address)),
                                 memory.data(), size, &read) ||
            read != size) {
            return std::nullopt;
        }
        return memory;
    };
    for (const FileEdit& edit : CodeViewEdits(*dump, readProcess)) {
        LONG offsetHigh = static_cast<LONG>(edit.offset >> 32);
        DWORD written = 0;
        if ((::SetFilePointer(file, static_cast<LONG>(edit.offset & 0xFFFFFFFF), &offsetHigh, FILE_BEGIN) ==
                 INVALID_SET_FILE_POINTER &&
             ::GetLastError() != NO_ERROR) ||
            !::WriteFile(file, edit.bytes.data(), static_cast<DWORD>(edit.bytes.size()), &written, nullptr)) {
            return ::GetLastError();
        }
        if (written != edit.bytes.size()) {
            return ERROR_WRITE_FAULT;
        }
    }
    return 0;
}

struct Written {
    ExitCode code;
    std::wstring pathOrMessage;  // the dump's path on success, else what went wrong
};

Written WriteDump(HANDLE process, const DumpRequest& request) {
    const DWORD directoryError = CreateDirectories(request.dumpDirectory);
    if (directoryError != 0) {
        return {ExitCode::kNoDirectory, L"cannot create the dump directory \"" +
                                            request.dumpDirectory + L"\": " +
                                            ErrorText(directoryError)};
    }

    SYSTEMTIME now;
    ::GetSystemTime(&now);
    const UtcTime time{now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond};
    const auto finalPath = [&](unsigned attempt) {
        return Join(request.dumpDirectory, DumpFileName(request.productTag, time, request.processId,
                                                        request.threadId, attempt));
    };

    // CREATE_NEW on the temporary name is what keeps two writers apart; the final name is
    // settled by the no-replace rename below.
    unsigned attempt = 1;
    std::wstring temporary;
    HANDLE created = INVALID_HANDLE_VALUE;
    DWORD createError = ERROR_FILE_EXISTS;
    for (; attempt <= kMaxAttempts; ++attempt) {
        if (::GetFileAttributesW(finalPath(attempt).c_str()) != INVALID_FILE_ATTRIBUTES) {
            continue;
        }
        temporary = finalPath(attempt) + kTemporarySuffix;
        created = ::CreateFileW(temporary.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        createError = created == INVALID_HANDLE_VALUE ? ::GetLastError() : 0;
        if (created != INVALID_HANDLE_VALUE || !NameTaken(createError)) {
            break;
        }
    }
    if (created == INVALID_HANDLE_VALUE) {
        return {ExitCode::kDumpFailed, L"cannot create a dump file in \"" +
                                           request.dumpDirectory + L"\": " + ErrorText(createError)};
    }

    MINIDUMP_EXCEPTION_INFORMATION exception{};
    exception.ThreadId = request.threadId;
    exception.ExceptionPointers = reinterpret_cast<PEXCEPTION_POINTERS>(
        static_cast<std::uintptr_t>(request.exceptionPointers));
    exception.ClientPointers = TRUE;  // the pointers are addresses in the crashing process
    bool dumped = false;
    DWORD dumpError = 0;
    // MiniDumpWriteDump sets up a process it has not seen with its modules' symbols; Wine's
    // dbghelp fails that set-up when it cannot read the target's Unix-side loader (32-bit Wine
    // on a 64-bit host) and then writes nothing. Registering the process without symbols first
    // lets the dump go on there and costs nothing elsewhere; a failure here leaves the dump to
    // try on its own.
    const bool symbolsSetUp = ::SymInitialize(process, nullptr, FALSE) != FALSE;
    {
        const UniqueHandle file(created);
        for (const MINIDUMP_TYPE type : kDumpTypes) {
            // A failed attempt may have written part of a dump: start over from an empty file.
            ::SetFilePointer(file.get(), 0, nullptr, FILE_BEGIN);
            ::SetEndOfFile(file.get());
            if (::MiniDumpWriteDump(process, request.processId, file.get(), type, &exception,
                                    nullptr, nullptr)) {
                dumped = true;
                break;
            }
            dumpError = ::GetLastError();
        }
        if (dumped) {
            dumpError = AddCodeViewRecords(process, file.get());
            dumped = dumpError == 0;
        }
    }
    if (symbolsSetUp) {
        ::SymCleanup(process);
    }
    if (!dumped) {
        ::DeleteFileW(temporary.c_str());
        return {ExitCode::kDumpFailed, L"cannot write the dump of process " +
                                           Hex(request.processId) + L": error " + Hex(dumpError, 8)};
    }

    for (; attempt <= kMaxAttempts; ++attempt) {
        const std::wstring path = finalPath(attempt);
        if (::MoveFileW(temporary.c_str(), path.c_str())) {
            return {ExitCode::kSuccess, path};
        }
        const DWORD error = ::GetLastError();
        if (!NameTaken(error)) {
            ::DeleteFileW(temporary.c_str());
            return {ExitCode::kNoFinalName,
                    L"cannot rename \"" + temporary + L"\" to \"" + path + L"\": " + ErrorText(error)};
        }
    }
    ::DeleteFileW(temporary.c_str());
    return {ExitCode::kNoFinalName, L"every name for the dump in \"" + request.dumpDirectory +
                                        L"\" is taken"};
}

// Best effort: the dump is written whatever happens here.
void RemoveOldDumps(const DumpRequest& request, const std::wstring& newestPath) {
    WIN32_FIND_DATAW found;
    const HANDLE search = ::FindFirstFileW(Join(request.dumpDirectory, L"*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        return;
    }
    std::vector<std::wstring> names;
    do {
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
            names.emplace_back(found.cFileName);
        }
    } while (::FindNextFileW(search, &found));
    ::FindClose(search);

    const std::wstring newest = newestPath.substr(newestPath.find_last_of(L"\\/") + 1);
    for (const std::wstring& name :
         DumpsToDelete(request.productTag, names, newest, kDumpsKept)) {
        ::DeleteFileW(Join(request.dumpDirectory, name).c_str());
    }
}

int Run(const DumpRequest& request) {
    const UniqueHandle process(::OpenProcess(
        PROCESS_QUERY_INFORMATION | PROCESS_VM_READ | PROCESS_DUP_HANDLE, FALSE, request.processId));
    if (!process.valid()) {
        return Fail(ExitCode::kNoProcess, L"cannot open process " + Hex(request.processId) + L": " +
                                              ErrorText(::GetLastError()));
    }
    HANDLE duplicated = nullptr;
    if (!::DuplicateHandle(process.get(),
                           reinterpret_cast<HANDLE>(
                               static_cast<std::uintptr_t>(request.completionEvent)),
                           ::GetCurrentProcess(), &duplicated, SYNCHRONIZE | EVENT_MODIFY_STATE,
                           FALSE, 0)) {
        return Fail(ExitCode::kNoEvent, L"cannot duplicate event handle " +
                                            Hex(request.completionEvent) + L" from process " +
                                            Hex(request.processId) + L": " +
                                            ErrorText(::GetLastError()));
    }
    const UniqueHandle event(duplicated);

    const Written written = WriteDump(process.get(), request);
    // The crashing process waits for this before it dies, dump or no dump.
    ::SetEvent(event.get());

    if (written.code != ExitCode::kSuccess) {
        return Fail(written.code, written.pathOrMessage);
    }
    Write(STD_OUTPUT_HANDLE, written.pathOrMessage + L"\n");
    RemoveOldDumps(request, written.pathOrMessage);
    return static_cast<int>(ExitCode::kSuccess);
}

}  // namespace
}  // namespace faultkeep

int wmain(int argc, wchar_t** argv) {
    using namespace faultkeep;
    const std::vector<std::wstring> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    const ParsedArguments parsed = ParseArguments(arguments, sizeof(void*) * 8);
    if (const auto* usage = std::get_if<UsageRequest>(&parsed)) {
        Write(STD_OUTPUT_HANDLE, kUsageText);
        return static_cast<int>(usage->code);
    }
    if (const auto* error = std::get_if<ArgumentError>(&parsed)) {
        return Fail(error->code, error->message);
    }
    return Run(std::get<DumpRequest>(parsed));
}
