// An exception record in words.
#include "crashreport/exception_text.h"

#include "formats/hex.h"

#include <cstdio>

namespace crashreport {
namespace {

constexpr std::uint32_t kAccessViolation = 0xC0000005;
constexpr std::uint32_t kInPageError = 0xC0000006;
constexpr std::uint32_t kMsvcCppException = 0xE06D7363;
// What the Microsoft C++ runtime puts in the first parameter of its exceptions.
constexpr std::uint64_t kMsvcMagic = 0x19930520;

struct Named {
    std::uint32_t code;
    const char* name;
};

constexpr Named kNames[] = {
    // STATUS_FATAL_APP_EXIT: how the launcher hands the C runtime's abort() to the crash filter.
    {0x40000015, "application requested termination (abort)"},
    {0x80000002, "datatype misalignment"},
    {0x80000003, "breakpoint"},
    {0x80000004, "single step"},
    {kAccessViolation, "access violation"},
    {kInPageError, "in-page error"},
    {0xC0000008, "invalid handle"},
    {0xC000001D, "illegal instruction"},
    {0xC0000025, "noncontinuable exception"},
    {0xC0000026, "invalid disposition"},
    {0xC000008C, "array bounds exceeded"},
    {0xC000008D, "floating-point denormal operand"},
    {0xC000008E, "floating-point division by zero"},
    {0xC000008F, "floating-point inexact result"},
    {0xC0000090, "floating-point invalid operation"},
    {0xC0000091, "floating-point overflow"},
    {0xC0000092, "floating-point stack check"},
    {0xC0000093, "floating-point underflow"},
    {0xC0000094, "integer division by zero"},
    {0xC0000095, "integer overflow"},
    {0xC0000096, "privileged instruction"},
    {0xC00000FD, "stack overflow"},
    {0xC0000374, "heap corruption"},
    {0xC0000409, "stack buffer overrun (fail fast)"},
    {kMsvcCppException, "C++ exception (Microsoft C++ runtime)"},
    {0xE0474343, "C++ exception that nothing caught (GCC runtime)"},
};

}  // namespace

std::string ExceptionName(std::uint32_t code) {
    for (const Named& named : kNames) {
        if (named.code == code) {
            return named.name;
        }
    }
    return "";
}

std::string DescribeException(std::uint32_t code, std::span<const std::uint64_t> parameters,
                              int pointerDigits) {
    char codeText[16];
    std::snprintf(codeText, sizeof codeText, "0x%08X", code);
    const std::string name = ExceptionName(code);
    std::string line = std::string(codeText) + " " + (name.empty() ? "unknown exception" : name);
    if ((code == kAccessViolation || code == kInPageError) && parameters.size() >= 2) {
        // The first parameter says what the instruction tried; 8 is an execution that data
        // execution prevention stopped.
        const std::uint64_t kind = parameters[0];
        const std::string what = kind == 0   ? "read from"
                                 : kind == 1 ? "write to"
                                 : kind == 8 ? "execute at"
                                             : "access of kind " + std::to_string(kind) + " at";
        line += ": " + what + " " + formats::Hex(parameters[1], pointerDigits);
    } else if (code == kMsvcCppException && parameters.size() >= 3 && parameters[0] == kMsvcMagic) {
        line += ": object at " + formats::Hex(parameters[1], pointerDigits);
    }
    return line;
}

}  // namespace crashreport
