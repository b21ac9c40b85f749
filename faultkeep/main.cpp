// faultkeep.exe: started by a crashing process's crash hand-off, writes a minidump of that
// process, checks that it is whole, flushes it and gives it its final name, signals the
// hand-off's event once done with the process, and keeps the dump directory to its newest
// kDumpsKept dumps within kDumpBytesKept. Only Windows XP's interfaces are used.
//
// A dump is whole and true or absent: it is written under a temporary name, read back and checked,
// since dbghelp does not reliably report a failed write (a full volume gave a dump whose streams
// point past its end) and can write a well-formed dump of wrong memory; then flushed, so that a
// power cut cannot leave the final name on a partial file, and only then renamed into place
// without replacing anything.
#include "faultkeep/arguments.h"
#include "faultkeep/codeview_records.h"
#include "faultkeep/crash_facts.h"
#include "faultkeep/dump_names.h"
#include "faultkeep/dump_types.h"
#include "faultkeep/exit_codes.h"
#include "faultkeep/file_edit.h"
#include "faultkeep/long_paths.h"
#include "faultkeep/priority.h"
#include "faultkeep/rename_retry.h"
#include "faultkeep/stack_memory.h"
#include "formats/context_layout.h"
#include "formats/minidump_reader.h"

#include "platform/windows_api.h"

#include <dbghelp.h>
#include <tlhelp32.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace faultkeep {
namespace {

// The portable sorting of errors speaks of these.
static_assert(kErrorAccessDenied == ERROR_ACCESS_DENIED);
static_assert(kErrorSharingViolation == ERROR_SHARING_VIOLATION);
static_assert(kErrorLockViolation == ERROR_LOCK_VIOLATION);
static_assert(kErrorFileExists == ERROR_FILE_EXISTS);
static_assert(kErrorAlreadyExists == ERROR_ALREADY_EXISTS);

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

std::wstring Widen(const std::string& ascii) {
    return std::wstring(ascii.begin(), ascii.end());
}

bool IsDirectory(const std::wstring& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Creates `path` and its missing parents, never the first `rootLength` characters (a drive or a
// share); 0 or the error that stopped it.
DWORD CreateDirectories(const std::wstring& path, std::size_t rootLength) {
    if (::CreateDirectoryW(path.c_str(), nullptr)) {
        return 0;
    }
    DWORD error = ::GetLastError();
    if (error == ERROR_ALREADY_EXISTS) {
        return IsDirectory(path) ? 0 : error;
    }
    const std::size_t cut = path.find_last_of(L"\\/");
    if (error != ERROR_PATH_NOT_FOUND || cut == std::wstring::npos || cut == 0 ||
        cut < rootLength) {
        return error;
    }
    error = CreateDirectories(path.substr(0, cut), rootLength);
    if (error != 0) {
        return error;
    }
    if (::CreateDirectoryW(path.c_str(), nullptr)) {
        return 0;
    }
    error = ::GetLastError();
    return error == ERROR_ALREADY_EXISTS && IsDirectory(path) ? 0 : error;
}

// Moves `file`'s pointer to `offset`: whether it moved, with the last error set if not.
bool SeekTo(HANDLE file, std::uint64_t offset) {
    LONG high = static_cast<LONG>(offset >> 32);
    return ::SetFilePointer(file, static_cast<LONG>(offset & 0xFFFFFFFF), &high, FILE_BEGIN) !=
               INVALID_SET_FILE_POINTER ||
           ::GetLastError() == NO_ERROR;
}

// Reads the whole of `file` from its start into `bytes`: 0, or the error that stopped it.
DWORD ReadBack(HANDLE file, std::vector<std::uint8_t>& bytes) {
    if (!SeekTo(file, 0)) {
        return ::GetLastError();
    }
    bytes.clear();
    std::vector<std::uint8_t> chunk(1 << 16);
    for (;;) {
        DWORD read = 0;
        if (!::ReadFile(file, chunk.data(), static_cast<DWORD>(chunk.size()), &read, nullptr)) {
            return ::GetLastError();
        }
        if (read == 0) {
            return 0;
        }
        bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + read);
    }
}

// Reads the crashed process's memory.
std::optional<std::vector<std::uint8_t>> ReadProcess(HANDLE process, std::uint64_t address,
                                                     std::size_t size) {
    std::vector<std::uint8_t> memory(size);
    SIZE_T read = 0;
    const auto at = static_cast<std::uintptr_t>(address);
    if (at != address ||
        !::ReadProcessMemory(process, reinterpret_cast<const void*>(at), memory.data(), size,
                             &read) ||
        read != size) {
        return std::nullopt;
    }
    return memory;
}

// The dump in `file`, read back and parsed; nullopt with `error` set when it does not read, or
// with `error` 0 when it is no minidump.
std::optional<formats::minidump::Minidump> ReadDump(HANDLE file, DWORD& error) {
    std::vector<std::uint8_t> bytes;
    error = ReadBack(file, bytes);
    if (error != 0) {
        return std::nullopt;
    }
    formats::Result<formats::minidump::Minidump> dump =
        formats::minidump::Minidump::Parse(std::move(bytes));
    if (!dump) {
        return std::nullopt;
    }
    return *dump;
}

// Writes `edit` to `file`: whether it all went.
bool Write(HANDLE file, const formats::minidump::Edit& edit) {
    DWORD written = 0;
    return SeekTo(file, edit.offset) &&
           ::WriteFile(file, edit.bytes.data(), static_cast<DWORD>(edit.bytes.size()), &written,
                       nullptr) &&
           written == edit.bytes.size();
}

// Cuts `file` back to its first `size` bytes: whether that worked.
bool CutBack(HANDLE file, std::uint64_t size) {
    return SeekTo(file, size) && ::SetEndOfFile(file);
}

// Applies `edits` to `file`, which holds `dump`, or, when a write fails (a full volume), leaves
// it as it was: the dump then goes on to the check without the addition, and the check decides
// whether it can do without. Empty, or why the file is left neither way.
std::wstring Amend(HANDLE file, const formats::minidump::Minidump& dump,
                   const std::vector<formats::minidump::Edit>& edits, const wchar_t* what) {
    const Amended amended = faultkeep::Amend(
        dump, edits, [file](const formats::minidump::Edit& edit) { return Write(file, edit); },
        [file](std::uint64_t size) { return CutBack(file, size); });
    return amended == Amended::kBroken ? L"cannot add " + std::wstring(what) +
                                             L" nor leave the dump as it was: " +
                                             ErrorText(::GetLastError())
                                       : L"";
}

// Adds the CodeView records that dbghelp left out of the dump in `file` (see codeview_records.h);
// a module whose record cannot be read from `process` just keeps none. Empty, or what went wrong.
std::wstring AddCodeViewRecords(HANDLE process, HANDLE file) {
    DWORD error = 0;
    const std::optional<formats::minidump::Minidump> dump = ReadDump(file, error);
    if (!dump) {
        return error == 0 ? L"" : L"cannot read the dump back: " + ErrorText(error);
    }
    const auto read = [process](std::uint64_t address, std::size_t size) {
        return ReadProcess(process, address, size);
    };
    return Amend(file, *dump, CodeViewEdits(*dump, read), L"the modules' build ids");
}

// Adds the stack the exception happened on to the dump in `file` when the dump lacks it (see
// stack_memory.h); a stack that cannot be read from `process` is left out, for the check to find.
// Empty, or what went wrong.
std::wstring AddFaultingStack(HANDLE process, HANDLE file, const CrashFacts& facts) {
    DWORD error = 0;
    const std::optional<formats::minidump::Minidump> dump = ReadDump(file, error);
    if (!dump) {
        return error == 0 ? L"" : L"cannot read the dump back: " + ErrorText(error);
    }
    if (dump->Holds({facts.stackPointer, facts.stackPointer + 1})) {
        return L"";
    }
    MEMORY_BASIC_INFORMATION region{};
    const auto stackPointer = static_cast<std::uintptr_t>(facts.stackPointer);
    if (::VirtualQueryEx(process, reinterpret_cast<const void*>(stackPointer), &region,
                         sizeof region) == 0 ||
        region.State != MEM_COMMIT) {
        return L"";
    }
    const std::uint64_t size = StackBytesToAdd(
        facts.stackPointer,
        reinterpret_cast<std::uintptr_t>(region.BaseAddress) + std::uint64_t{region.RegionSize});
    const std::optional<std::vector<std::uint8_t>> stack =
        ReadProcess(process, facts.stackPointer, static_cast<std::size_t>(size));
    if (!stack) {
        return L"";
    }
    return Amend(file, *dump, MemoryEdits(*dump, facts.stackPointer, *stack),
                 L"the faulting stack");
}

// 0 and `directory` filled, or the error of GetFullPathNameW.
DWORD ResolveDirectory(const std::wstring& given, DumpDirectory& directory) {
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        const DWORD length = ::GetFullPathNameW(given.c_str(), static_cast<DWORD>(buffer.size()),
                                                buffer.data(), nullptr);
        if (length == 0) {
            return ::GetLastError();
        }
        if (length < buffer.size()) {
            directory = DumpDirectoryOf(std::wstring(buffer.data(), length));
            return 0;
        }
        buffer.resize(length);  // too small: `length` is the size needed, terminator included
    }
}

struct Written {
    ExitCode code = ExitCode::kSuccess;
    std::wstring message;    // what went wrong, when something did
    DumpDirectory directory;
    std::wstring name;       // of the published dump
};

Written Failed(ExitCode code, const std::wstring& message) {
    return Written{code, message, {}, {}};
}

// Empty when the dump in `file` is whole and tells the truth about the crash in `facts`; else
// what is wrong.
std::wstring CheckWritten(HANDLE file, const CrashFacts& facts) {
    std::vector<std::uint8_t> bytes;
    if (const DWORD error = ReadBack(file, bytes); error != 0) {
        return L"cannot read the dump back: " + ErrorText(error);
    }
    const formats::Result<formats::minidump::Minidump> dump =
        formats::minidump::Minidump::Parse(std::move(bytes));
    if (!dump) {
        return L"the dump is not whole: " + Widen(dump.error());
    }
    if (const formats::Status whole = formats::minidump::CheckWhole(*dump, facts.threadId);
        !whole) {
        return L"the dump is not whole: " + Widen(whole.error());
    }
    const formats::Status truthful = CheckTrue(*dump, facts);
    return truthful ? L"" : L"the dump is not true to the crash: " + Widen(truthful.error());
}

Written WriteDump(HANDLE process, const DumpRequest& request, const CrashFacts& facts) {
    DumpDirectory directory;
    if (const DWORD error = ResolveDirectory(request.dumpDirectory, directory); error != 0) {
        return Failed(ExitCode::kNoDirectory, L"cannot make a full path of the dump directory \"" +
                                                  request.dumpDirectory + L"\": " +
                                                  ErrorText(error));
    }
    const DWORD directoryError =
        CreateDirectories(directory.opened, LongPathRootLength(directory.opened));
    if (directoryError != 0) {
        return Failed(ExitCode::kNoDirectory, L"cannot create the dump directory \"" +
                                                  request.dumpDirectory + L"\": " +
                                                  ErrorText(directoryError));
    }

    SYSTEMTIME now;
    ::GetSystemTime(&now);
    const UtcTime time{now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond};
    const auto name = [&](unsigned attempt) {
        return DumpFileName(request.productTag, time, request.processId, request.threadId, attempt);
    };

    // CREATE_NEW on the temporary name is what keeps two writers apart; the final name is
    // settled by the no-replace rename below.
    unsigned attempt = 1;
    std::wstring temporary;
    HANDLE created = INVALID_HANDLE_VALUE;
    DWORD createError = ERROR_FILE_EXISTS;
    for (; attempt <= kMaxAttempts; ++attempt) {
        if (::GetFileAttributesW(Join(directory.opened, name(attempt)).c_str()) !=
            INVALID_FILE_ATTRIBUTES) {
            continue;
        }
        temporary = Join(directory.opened, name(attempt) + kTemporarySuffix);
        created = ::CreateFileW(temporary.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        createError = created == INVALID_HANDLE_VALUE ? ::GetLastError() : 0;
        if (created != INVALID_HANDLE_VALUE || !IsNameTaken(createError)) {
            break;
        }
    }
    if (created == INVALID_HANDLE_VALUE) {
        return Failed(ExitCode::kDumpFailed, L"cannot create a dump file in \"" +
                                                 request.dumpDirectory + L"\": " +
                                                 ErrorText(createError));
    }
    const std::wstring shownTemporary = Join(directory.shown, name(attempt) + kTemporarySuffix);

    MINIDUMP_EXCEPTION_INFORMATION exception{};
    exception.ThreadId = request.threadId;
    exception.ExceptionPointers = reinterpret_cast<PEXCEPTION_POINTERS>(
        static_cast<std::uintptr_t>(request.exceptionPointers));
    exception.ClientPointers = TRUE;  // the pointers are addresses in the crashing process
    std::wstring failure;
    {
        const UniqueHandle file(created);
        // MiniDumpWriteDump sets up a process it has not seen with its modules' symbols; Wine's
        // dbghelp fails that set-up when it cannot read the target's Unix-side loader (32-bit
        // Wine on a 64-bit host) and then writes nothing. Registering the process without
        // symbols first lets the dump go on there and costs nothing elsewhere; a failure here
        // leaves the dump to try on its own.
        const bool symbolsSetUp = ::SymInitialize(process, nullptr, FALSE) != FALSE;
        // A dump that is not whole goes on to the next, smaller type too: on a nearly full
        // volume a smaller dump may still fit.
        const DumpOutcome outcome = WriteFirstAccepted([&](std::uint32_t type) -> std::wstring {
            // A failed attempt may have written part of a dump: start over from an empty file.
            if (!CutBack(file.get(), 0)) {
                return L"cannot empty the dump file: " + ErrorText(::GetLastError());
            }
            if (!::MiniDumpWriteDump(process, request.processId, file.get(),
                                     static_cast<MINIDUMP_TYPE>(type), &exception, nullptr,
                                     nullptr)) {
                return L"dump type " + Hex(type) + L": error " + Hex(::GetLastError(), 8);
            }
            std::wstring damage = AddFaultingStack(process, file.get(), facts);
            if (damage.empty()) {
                damage = AddCodeViewRecords(process, file.get());
            }
            if (damage.empty()) {
                damage = CheckWritten(file.get(), facts);
            }
            return damage.empty() ? damage : L"dump type " + Hex(type) + L": " + damage;
        });
        if (symbolsSetUp) {
            ::SymCleanup(process);
        }
        if (!outcome.written) {
            failure = L"cannot write the dump of process " + Hex(request.processId) + L": " +
                      outcome.failure;
        } else if (!::FlushFileBuffers(file.get())) {
            failure = L"cannot flush \"" + shownTemporary + L"\": " + ErrorText(::GetLastError());
        }
    }
    if (!failure.empty()) {
        ::DeleteFileW(temporary.c_str());
        return Failed(ExitCode::kDumpFailed, failure);
    }

    DWORD renameError = 0;
    const RenameOutcome renamed = RenameWithRetry(
        [&](unsigned number) {
            if (::MoveFileW(temporary.c_str(), Join(directory.opened, name(number)).c_str())) {
                return RenameResult::kDone;
            }
            renameError = ::GetLastError();
            return ClassifyRenameError(renameError);
        },
        [](unsigned milliseconds) { ::Sleep(milliseconds); }, attempt, kMaxAttempts);
    const std::wstring rename = L"cannot rename \"" + shownTemporary + L"\" to \"" +
                                Join(directory.shown, name(renamed.attempt)) + L"\": ";
    switch (renamed.last) {
    case RenameResult::kDone:
        return Written{ExitCode::kSuccess, L"", directory, name(renamed.attempt)};
    case RenameResult::kBusy:
        // The dump is whole and flushed: a program holding it open is no reason to lose it.
        return Failed(ExitCode::kNoFinalName, rename + L"it stayed in use (" +
                                                  ErrorText(renameError) +
                                                  L"); the dump is kept under that name");
    case RenameResult::kNameTaken:
        ::DeleteFileW(temporary.c_str());
        return Failed(ExitCode::kNoFinalName, L"every name for the dump in \"" +
                                                  request.dumpDirectory + L"\" is taken");
    case RenameResult::kFailed:
        break;
    }
    ::DeleteFileW(temporary.c_str());
    return Failed(ExitCode::kNoFinalName, rename + ErrorText(renameError));
}

// Best effort: the dump is written whatever happens here.
void RemoveOldDumps(const DumpRequest& request, const Written& written) {
    WIN32_FIND_DATAW found;
    const HANDLE search = ::FindFirstFileW(Join(written.directory.opened, L"*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        return;
    }
    std::vector<FoundFile> files;
    do {
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
            files.push_back(FoundFile{
                found.cFileName, std::uint64_t{found.nFileSizeHigh} << 32 | found.nFileSizeLow});
        }
    } while (::FindNextFileW(search, &found));
    ::FindClose(search);

    for (const std::wstring& name :
         DumpsToDelete(request.productTag, files, written.name, kDumpsKept, kDumpBytesKept)) {
        ::DeleteFileW(Join(written.directory.opened, name).c_str());
    }
}

// 0 and when `process` was started (100 ns units since 1601), or the error.
DWORD StartTime(HANDLE process, std::uint64_t& started) {
    FILETIME creation;
    FILETIME exit;
    FILETIME kernel;
    FILETIME user;
    if (!::GetProcessTimes(process, &creation, &exit, &kernel, &user)) {
        return ::GetLastError();
    }
    started = std::uint64_t{creation.dwHighDateTime} << 32 | creation.dwLowDateTime;
    return 0;
}

// Whether thread `threadId` belongs to process `processId`, from the system's list of threads;
// false when that list cannot be had.
bool HasThread(std::uint32_t processId, std::uint32_t threadId) {
    const UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
    if (!snapshot.valid()) {
        return false;
    }
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Thread32First(snapshot.get(), &entry); more;
         more = ::Thread32Next(snapshot.get(), &entry)) {
        if (entry.th32OwnerProcessID == processId && entry.th32ThreadID == threadId) {
            return true;
        }
    }
    return false;
}

// A snapshot of a process's modules taken while it loads or unloads one can fail with
// ERROR_BAD_LENGTH and is to be taken again.
constexpr int kModuleSnapshotTries = 10;

// 0 and the base and size of process `processId`'s main module, the first in its loader's list;
// or the error.
DWORD MainModule(std::uint32_t processId, std::uint64_t& base, std::uint32_t& size) {
    for (int tries = 1;; ++tries) {
        const UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, processId));
        if (!snapshot.valid()) {
            const DWORD error = ::GetLastError();
            if (error == ERROR_BAD_LENGTH && tries < kModuleSnapshotTries) {
                continue;
            }
            return error;
        }
        MODULEENTRY32W entry{};
        entry.dwSize = sizeof entry;
        if (!::Module32FirstW(snapshot.get(), &entry)) {
            return ::GetLastError();
        }
        base = reinterpret_cast<std::uintptr_t>(entry.modBaseAddr);
        size = entry.modBaseSize;
        return 0;
    }
}

// The format layer's CONTEXT offsets, checked against this build's own CONTEXT.
#if defined(_WIN64)
constexpr std::uint64_t kStackPointerOffset = formats::context::kAmd64Rsp;
static_assert(offsetof(CONTEXT, Rax) == formats::context::kAmd64Rax);
static_assert(offsetof(CONTEXT, Rsp) == formats::context::kAmd64Rsp);
static_assert(offsetof(CONTEXT, Rip) == formats::context::kAmd64Rip);
#else
constexpr std::uint64_t kStackPointerOffset = formats::context::kX86Esp;
static_assert(offsetof(CONTEXT, Edi) == formats::context::kX86Edi);
static_assert(offsetof(CONTEXT, Esi) == formats::context::kX86Esi);
static_assert(offsetof(CONTEXT, Ebx) == formats::context::kX86Ebx);
static_assert(offsetof(CONTEXT, Edx) == formats::context::kX86Edx);
static_assert(offsetof(CONTEXT, Ecx) == formats::context::kX86Ecx);
static_assert(offsetof(CONTEXT, Eax) == formats::context::kX86Eax);
static_assert(offsetof(CONTEXT, Ebp) == formats::context::kX86Ebp);
static_assert(offsetof(CONTEXT, Eip) == formats::context::kX86Eip);
static_assert(offsetof(CONTEXT, Esp) == formats::context::kX86Esp);
#endif

// Reads a `T` of the crashed process at `address`; false, with the last error set, if not all of
// it reads.
template <typename T>
bool ReadValue(HANDLE process, std::uint64_t address, T& value) {
    SIZE_T read = 0;
    const auto at = static_cast<std::uintptr_t>(address);
    if (at != address) {
        ::SetLastError(ERROR_INVALID_ADDRESS);
        return false;
    }
    if (!::ReadProcessMemory(process, reinterpret_cast<const void*>(at), &value, sizeof value,
                             &read)) {
        return false;
    }
    if (read != sizeof value) {
        ::SetLastError(ERROR_PARTIAL_COPY);
        return false;
    }
    return true;
}

// Empty and `facts` filled from the crashed process, apart from dbghelp; else what failed.
std::wstring ReadCrashFacts(HANDLE process, const DumpRequest& request, CrashFacts& facts) {
    EXCEPTION_POINTERS pointers{};
    EXCEPTION_RECORD record{};
    std::uintptr_t stackPointer = 0;
    if (!ReadValue(process, request.exceptionPointers, pointers) ||
        !ReadValue(process, reinterpret_cast<std::uintptr_t>(pointers.ExceptionRecord), record) ||
        !ReadValue(process,
                   reinterpret_cast<std::uintptr_t>(pointers.ContextRecord) + kStackPointerOffset,
                   stackPointer)) {
        return L"cannot read the exception from process " + Hex(request.processId) + L": " +
               ErrorText(::GetLastError());
    }
    MEMORY_BASIC_INFORMATION region{};
    const bool mapped = ::VirtualQueryEx(process, reinterpret_cast<const void*>(stackPointer),
                                         &region, sizeof region) != 0 &&
                        region.State == MEM_COMMIT;
    facts = CrashFacts{request.threadId,
                       record.ExceptionCode,
                       reinterpret_cast<std::uintptr_t>(record.ExceptionAddress),
                       stackPointer,
                       mapped,
                       sizeof(void*),
                       0,
                       0};
    if (const DWORD error = MainModule(request.processId, facts.programBase, facts.programSize);
        error != 0) {
        return L"cannot list the modules of process " + Hex(request.processId) + L": " +
               ErrorText(error);
    }
    return L"";
}

int Run(const DumpRequest& request) {
    // Raised while the crashed process waits (see priority.h); back for the retention.
    const HANDLE self = ::GetCurrentProcess();
    const DWORD startPriority = ::GetPriorityClass(self);
    const std::optional<std::uint32_t> dumpingPriority = PriorityWhileDumping(startPriority);
    const bool raised = dumpingPriority && ::SetPriorityClass(self, *dumpingPriority);

    Written written;
    bool signalled = false;
    DWORD signalError = 0;
    {
        const UniqueHandle process(::OpenProcess(
            PROCESS_QUERY_INFORMATION | PROCESS_VM_READ | PROCESS_DUP_HANDLE, FALSE,
            request.processId));
        if (!process.valid()) {
            return Fail(ExitCode::kNoProcess, L"cannot open process " + Hex(request.processId) +
                                                  L": " + ErrorText(::GetLastError()));
        }
        // The crashed process started before this tool did. One that started later, and has no
        // thread of the crashing thread's id, took over the id of a crashed process that is
        // gone: its handle numbers mean other objects, and dumping it would dump a stranger.
        std::uint64_t processStarted = 0;
        std::uint64_t selfStarted = 0;
        DWORD timeError = StartTime(process.get(), processStarted);
        if (timeError == 0) {
            timeError = StartTime(self, selfStarted);
        }
        if (timeError != 0) {
            return Fail(ExitCode::kNoProcess, L"cannot read when process " +
                                                  Hex(request.processId) + L" started: " +
                                                  ErrorText(timeError));
        }
        // The thread list is only needed, and only taken, for a process that looks younger.
        if (!IsTheCrashedProcess(processStarted, selfStarted,
                                 processStarted > selfStarted &&
                                     HasThread(request.processId, request.threadId))) {
            return Fail(ExitCode::kNotTheCrashed,
                        L"process " + Hex(request.processId) + L" started after faultkeep and has "
                        L"no thread " + Hex(request.threadId) + L": it is not the crashed process");
        }
        HANDLE duplicated = nullptr;
        if (!::DuplicateHandle(process.get(),
                               reinterpret_cast<HANDLE>(
                                   static_cast<std::uintptr_t>(request.completionEvent)),
                               self, &duplicated, SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, 0)) {
            return Fail(ExitCode::kNoEvent, L"cannot duplicate event handle " +
                                                Hex(request.completionEvent) + L" from process " +
                                                Hex(request.processId) + L": " +
                                                ErrorText(::GetLastError()));
        }
        const UniqueHandle event(duplicated);

        CrashFacts facts;
        const std::wstring unread = ReadCrashFacts(process.get(), request, facts);
        written = unread.empty() ? WriteDump(process.get(), request, facts)
                                 : Failed(ExitCode::kDumpFailed, unread);
        // The crashing process waits for this before it dies, dump or no dump.
        signalled = ::SetEvent(event.get()) != FALSE;
        signalError = signalled ? 0 : ::GetLastError();
    }
    if (raised) {
        ::SetPriorityClass(self, startPriority);
    }

    ExitCode code = written.code;
    if (code == ExitCode::kSuccess) {
        Write(STD_OUTPUT_HANDLE, Join(written.directory.shown, written.name) + L"\n");
        RemoveOldDumps(request, written);
    } else {
        Fail(code, written.message);
    }
    if (!signalled) {
        // The crashed process then waits out its limit; the dump, if any, is still good.
        Fail(ExitCode::kNoEvent, L"cannot signal event handle " + Hex(request.completionEvent) +
                                     L" of process " + Hex(request.processId) + L": " +
                                     ErrorText(signalError));
        code = code == ExitCode::kSuccess ? ExitCode::kNoEvent : code;
    }
    return static_cast<int>(code);
}

}  // namespace
}  // namespace faultkeep

int wmain(int argc, wchar_t** argv) {
    using namespace faultkeep;
    const std::vector<std::wstring> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    const ParsedArguments parsed = ParseArguments(arguments, sizeof(void*) * 8);
    if (const auto* usage = std::get_if<UsageRequest>(&parsed)) {
        // Asked for, the usage is the output; without arguments, it explains a failure.
        Write(usage->code == ExitCode::kSuccess ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE, kUsageText);
        return static_cast<int>(usage->code);
    }
    if (const auto* error = std::get_if<ArgumentError>(&parsed)) {
        return Fail(error->code, error->message);
    }
    return Run(std::get<DumpRequest>(parsed));
}
