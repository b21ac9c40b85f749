// libFuzzer target for what faultkeep reads from outside: its command line and the names it finds
// in the dump directory. Besides memory errors (ASan) and undefined behaviour (UBSan) it checks
// the promises callers rely on; a broken one aborts.
//
// Input: arguments separated by '\n'; each byte is one UTF-16 unit, except that 0xFE takes the
// next two bytes as one unit, so that units beyond Latin-1 (line separators, surrogates) occur.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "faultkeep/arguments.h"
#include "faultkeep/dump_names.h"
#include "faultkeep/retention.h"

namespace {

using faultkeep::ArgumentError;
using faultkeep::DumpRequest;
using faultkeep::ExitCode;
using faultkeep::UploadRequest;
using faultkeep::UsageRequest;

void Check(bool promise, const char* what) {
    if (!promise) {
        std::fprintf(stderr, "broken promise: %s\n", what);
        std::abort();
    }
}

std::vector<std::wstring> Split(const std::uint8_t* data, std::size_t size) {
    std::vector<std::wstring> arguments(1);
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == '\n') {
            arguments.emplace_back();
        } else if (data[i] == 0xFE && i + 2 < size) {
            arguments.back() += static_cast<wchar_t>(data[i + 1] << 8 | data[i + 2]);
            i += 2;
        } else {
            arguments.back() += static_cast<wchar_t>(data[i]);
        }
    }
    if (size == 0) {
        arguments.clear();
    }
    return arguments;
}

std::wstring Hex(std::uint64_t value, int digits) {
    std::wstring text;
    for (; value != 0 || digits > 0; value >>= 4, --digits) {
        text.insert(text.begin(), L"0123456789ABCDEF"[value & 0xF]);
    }
    return L"0x" + text;
}

void CheckParse(const std::vector<std::wstring>& arguments, unsigned bits) {
    const faultkeep::ParsedArguments parsed = faultkeep::ParseArguments(arguments, bits);
    if (const auto* usage = std::get_if<UsageRequest>(&parsed)) {
        Check(arguments.empty() ? usage->code == ExitCode::kUsage
                                : arguments.size() == 1 && arguments[0] == L"--help" &&
                                      usage->code == ExitCode::kSuccess,
              "usage only for no arguments or --help");
        return;
    }
    if (const auto* error = std::get_if<ArgumentError>(&parsed)) {
        Check(error->code >= ExitCode::kArgumentCount && error->code <= ExitCode::kBadName,
              "an argument error has an argument error's code");
        Check(!error->message.empty(), "the message says something");
        Check(error->message.find_first_of(L"\r\n\x85\x2028\x2029") == std::wstring::npos,
              "the message is one line");
        return;
    }
    // Those a person writes: a plain tag, and a directory a message can quote on one line.
    const auto [tag, directory] = std::holds_alternative<UploadRequest>(parsed)
                                      ? std::pair(std::get<UploadRequest>(parsed).productTag,
                                                  std::get<UploadRequest>(parsed).dumpDirectory)
                                      : std::pair(std::get<DumpRequest>(parsed).productTag,
                                                  std::get<DumpRequest>(parsed).dumpDirectory);
    Check(faultkeep::IsDumpOf(tag, faultkeep::DumpFileName(tag, {2026, 12, 15, 6, 15, 0}, 1, 0, 1)),
          "every accepted tag names dumps");
    Check(
        std::none_of(directory.begin(), directory.end(), [](wchar_t unit) { return unit < 0x20; }),
        "no directory holds a control character");
    if (std::holds_alternative<UploadRequest>(parsed) || std::get<DumpRequest>(parsed).running) {
        Check(arguments[0] == L"--upload" || arguments[0] == L"--pid",
              "only --upload and --pid start a person's request");
        Check(std::holds_alternative<UploadRequest>(parsed) ||
                  std::get<DumpRequest>(parsed).processId != 0,
              "a running process has an id");
        return;
    }
    const DumpRequest& request = std::get<DumpRequest>(parsed);
    Check(arguments.size() == 11, "a request comes from 11 arguments");
    const std::uint64_t limit = bits == 64 ? ~0ull : 0xFFFFFFFFull;
    Check(request.exceptionPointers <= limit && request.completionEvent <= limit,
          "address and handle fit the pointer width");

    // The numbers as the crash hand-off writes them give the same request back.
    std::vector<std::wstring> rewritten = arguments;
    rewritten[1] = Hex(request.processId, 1);
    rewritten[3] = Hex(request.threadId, 1);
    rewritten[4] = Hex(request.exceptionPointers, static_cast<int>(bits / 4));
    rewritten[6] = Hex(request.completionEvent, 1);
    const faultkeep::ParsedArguments again = faultkeep::ParseArguments(rewritten, bits);
    Check(std::holds_alternative<DumpRequest>(again) && std::get<DumpRequest>(again) == request,
          "the hand-off's way of writing the numbers parses to the same request");

    // Every accepted tag names dumps that retention recognises, and no temporary file.
    const faultkeep::UtcTime time{2026, 12, 15, 6, 15, 0};
    const std::wstring name =
        faultkeep::DumpFileName(request.productTag, time, request.processId, request.threadId, 2);
    Check(faultkeep::IsDumpOf(request.productTag, name), "a written name is the tag's dump");
    Check(!faultkeep::IsDumpOf(request.productTag, name + faultkeep::kTemporarySuffix),
          "a dump in progress is not");
}

// Retention compares names as the file system does: ASCII letters in either case are the same.
bool SameName(const std::wstring& left, const std::wstring& right) {
    const auto fold = [](wchar_t unit) {
        return unit >= L'A' && unit <= L'Z' ? static_cast<wchar_t>(unit - L'A' + L'a') : unit;
    };
    return left.size() == right.size() &&
           std::equal(left.begin(), left.end(), right.begin(),
                      [&](wchar_t a, wchar_t b) { return fold(a) == fold(b); });
}

void CheckRetention(const std::vector<std::wstring>& names) {
    if (names.empty()) {
        return;
    }
    const std::wstring tag = L"brivok";
    const std::wstring& newest = names[0];
    const std::size_t keep = 1 + names.size() % 4;
    // Sizes from the names, so that the byte bound matters in some inputs and not in others.
    std::vector<faultkeep::FoundFile> files;
    for (const std::wstring& name : names) {
        files.push_back(faultkeep::FoundFile{name, name.size() * 100});
    }
    const std::uint64_t maxBytes = 100 * (names.size() % 7) * 30;
    // Some dumps await upload: ranked first, they change which go but not the bounds.
    const auto awaitsUpload = [](const std::wstring& name) { return name.size() % 3 == 0; };
    const std::vector<std::wstring> doomed =
        faultkeep::DumpsToDelete(tag, files, newest, keep, maxBytes, awaitsUpload);
    std::size_t others = 0;
    for (const std::wstring& name : names) {
        others += faultkeep::IsDumpOf(tag, name) && !SameName(name, newest) ? 1 : 0;
    }
    Check(doomed.size() >= (others > keep - 1 ? others - (keep - 1) : 0),
          "no more dumps than the count allows are kept");
    std::uint64_t keptBytes = 0;
    std::size_t keptOthers = 0;
    for (const faultkeep::FoundFile& file : files) {
        if (faultkeep::IsDumpOf(tag, file.name) && !SameName(file.name, newest) &&
            std::find(doomed.begin(), doomed.end(), file.name) == doomed.end()) {
            keptBytes += file.size;
            ++keptOthers;
        }
    }
    Check(keptOthers == 0 || keptBytes <= maxBytes, "the dumps kept besides the new one fit the bound");
    for (std::size_t i = 0; i < doomed.size(); ++i) {
        const std::wstring& name = doomed[i];
        Check(!SameName(name, newest), "the newest dump is kept");
        const bool stateOfDoomed = i > 0 && name == doomed[i - 1] + faultkeep::kUploadStateSuffix;
        Check(faultkeep::IsDumpOf(tag, name) || stateOfDoomed,
              "only the tag's dumps are deleted, each followed by its upload state");
        Check(std::find(names.begin(), names.end(), name) != names.end(),
              "only names that were found are deleted");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::wstring> arguments = Split(data, size);
    CheckParse(arguments, 32);
    CheckParse(arguments, 64);
    CheckRetention(arguments);
    return 0;
}
