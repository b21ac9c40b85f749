// Exceptions in words: each code's name and what its parameters say.
#include "crashreport/exception_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace crashreport {
namespace {

TEST(DescribeException, NamesTheCodeAndWhatItsParametersSay) {
    struct Case {
        std::uint32_t code;
        std::vector<std::uint64_t> parameters;
        int digits;
        const char* expected;
    };
    const Case cases[] = {
        {0xC0000005, {1, 0}, 16, "0xC0000005 access violation: write to 0x0000000000000000"},
        {0xC0000005, {0, 0x10}, 8, "0xC0000005 access violation: read from 0x00000010"},
        {0xC0000005, {8, 0x401000}, 8, "0xC0000005 access violation: execute at 0x00401000"},
        {0xC0000005, {3, 0x20}, 8, "0xC0000005 access violation: access of kind 3 at 0x00000020"},
        {0xC0000005, {}, 8, "0xC0000005 access violation"},
        {0xC0000006, {0, 0x7000, 0xC000009C}, 8, "0xC0000006 in-page error: read from 0x00007000"},
        {0xC00000FD, {0, 0x32000}, 8, "0xC00000FD stack overflow"},
        {0xC000001D, {}, 8, "0xC000001D illegal instruction"},
        {0x80000003, {}, 16, "0x80000003 breakpoint"},
        {0xC0000094, {}, 8, "0xC0000094 integer division by zero"},
        {0xE06D7363, {}, 8, "0xE06D7363 C++ exception (Microsoft C++ runtime)"},
        {0xE06D7363,
         {0x19930520, 0x9F0010, 0x4030A0},
         8,
         "0xE06D7363 C++ exception (Microsoft C++ runtime): object at 0x009f0010"},
        {0xE0474343, {}, 8, "0xE0474343 C++ exception that nothing caught (GCC runtime)"},
        {0x40000015, {}, 8, "0x40000015 application requested termination (abort)"},
        {0xC0000409, {2}, 8, "0xC0000409 stack buffer overrun (fail fast)"},
        {0x12345678, {}, 8, "0x12345678 unknown exception"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DescribeException(c.code, c.parameters, c.digits), c.expected);
    }
}

}  // namespace
}  // namespace crashreport
