// Frame data programs run by the report's own evaluator, and the lookup of a module's records.
#include "crashreport/walk/frame_data.h"
#include "crashreport/walk/tests/test_images.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace crashreport {
namespace {

using testing::ByteVector;
using testing::FakeMemory;

TEST(RunFrameProgram, RunsTheProgramsCompilersWriteAndRefusesBrokenOnes) {
    // Memory for all cases: a frame whose return address lies at 0x1010 with three saved
    // registers below it, and an ebp frame at 0x2000.
    FakeMemory memory;
    memory.Put(0x1004, 0x5151, 4);
    memory.Put(0x1008, 0xD1D1, 4);
    memory.Put(0x100C, 0xB1B1, 4);
    memory.Put(0x1010, 0x401234, 4);
    memory.Put(0x1FFC, 0xB2B2, 4);
    memory.Put(0x2000, 0x3000, 4);
    memory.Put(0x2004, 0x405678, 4);
    const FrameVariables in = {{"$eip", 0x401000}, {"$esp", 0x1000}, {"$ebp", 0x2000},
                               {".raSearch", 0x1010}};
    struct Case {
        const char* program;
        std::map<std::string, std::uint32_t> out;  // empty: the program fails
        const char* what;
    };
    const Case cases[] = {
        {"$T0 .raSearch = $eip $T0 ^ = $esp $T0 4 + = $ebx $T0 4 - ^ = $edi $T0 8 - ^ = "
         "$esi $T0 12 - ^ = ",
         {{"$eip", 0x401234}, {"$esp", 0x1014}, {"$ebx", 0xB1B1}, {"$edi", 0xD1D1},
          {"$esi", 0x5151}},
         "clang's program for a function without a frame pointer"},
        {"$T0 $ebp = $eip $T0 4 + ^ = $ebx $T0 4 - ^ = $esp $T0 8 + = $ebp $T0 ^ = ",
         {{"$eip", 0x405678}, {"$esp", 0x2008}, {"$ebp", 0x3000}, {"$ebx", 0xB2B2}},
         "MSVC's program for an ebp frame"},
        {"$T1 .raSearch = $T0 $T1 4 - 8 @ = $ebp $T1 4 - ^ = $eip $T1 ^ = $esp $T1 4 + = "
         "$20 $T0 4 - ^ =",
         {{"$eip", 0x401234}, {"$esp", 0x1014}, {"$ebp", 0xB1B1}, {"$20", 0x5151}},
         "MSVC's program for a realigned stack, with a register by its CodeView number"},
        {"$T0\t.raSearch =\n$eip $T0 ^ =", {{"$eip", 0x401234}}, "tabs and line breaks"},
        {"$T0 0 4 - =", {{"$T0", 0xFFFFFFFC}}, "arithmetic wraps at 32 bits"},
        {"$T0 4294967295 7 * 1000 / 7 % =", {{"$T0", 5}}, "* / % as unsigned 32-bit"},
        {"", {{"$esp", 0x1000}}, "an empty program changes nothing"},
        {"$T0 =", {}, "an assignment without a value"},
        {"$T0 $esp", {}, "operands left over"},
        {"$T0 $esp 4 +", {}, "a value left over"},
        {"4 $esp =", {}, "an assignment to a value"},
        {"$T0 + =", {}, "an operator without operands"},
        {"$T0 ^ ^ =", {}, "a read through a name that holds no value"},
        {"$T0 $esp 4 & =", {}, "an unknown operator"},
        {"$T0 $esp4 + =", {}, "tokens run together"},
        {"$ $esp =", {}, "a name without its letters"},
        {"$T0 .cbLocals =", {}, "a name that holds no value"},
        {"$T0 $esp 0 / =", {}, "division by zero"},
        {"$T0 $esp 0 % =", {}, "remainder by zero"},
        {"$T0 $esp 6 @ =", {}, "alignment to no power of two"},
        {"$T0 $esp 0 @ =", {}, "alignment to zero"},
        {"$T0 16 ^ =", {}, "a read of memory the dump does not hold"},
        {"$T0 4294967296 =", {}, "a number beyond 32 bits"},
        {"$T0 -4 =", {}, "a signed number"},
        {"$T0 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 + + + + + + + + + + + + + + =",
         {{"$T0", 15}},
         "sixteen operands at once"},
        {"$T0 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 + + + + + + + + + + + + + + + =",
         {},
         "seventeen operands at once: beyond the bound"},
    };
    for (const Case& c : cases) {
        const std::optional<FrameVariables> out = RunFrameProgram(c.program, in, memory);
        if (c.out.empty()) {
            EXPECT_FALSE(out) << c.what;
            continue;
        }
        ASSERT_TRUE(out) << c.what;
        for (const auto& [name, value] : c.out) {
            const auto found = out->find(name);
            ASSERT_NE(found, out->end()) << c.what << ": " << name;
            EXPECT_EQ(found->second, value) << c.what << ": " << name;
        }
    }
}

TEST(FrameDataTable, FindsTheRecordThatStartsLastBeforeTheCode) {
    // As clang writes a function at 0x1010 that pushes twice: one record per prolog step, each to
    // the function's end; then a function at 0x1050, a gap, and one at 0x1100. Out of order, as
    // a PDB may hold them.
    const FrameDataTable table({{0x1050, 0x20, 0, 0, 0, "f"},
                                {0x1012, 0x2E, 8, 0, 8, "c"},
                                {0x1010, 0x30, 0, 0, 0, "a"},
                                {0x1011, 0x2F, 0, 0, 4, "b"},
                                {0x1100, 0x10, 0, 0, 0, "g"}});
    const std::pair<std::uint32_t, const char*> cases[] = {
        {0x1010, "a"}, {0x1011, "b"}, {0x1012, "c"}, {0x103F, "c"}, {0x1050, "f"},
        {0x106F, "f"}, {0x1070, nullptr}, {0x10FF, nullptr}, {0x1100, "g"}, {0x100F, nullptr},
        {0x1110, nullptr}};
    for (const auto& [rva, program] : cases) {
        const FrameDataEntry* entry = table.Find(rva);
        if (program == nullptr) {
            EXPECT_EQ(entry, nullptr) << std::hex << rva;
        } else {
            ASSERT_NE(entry, nullptr) << std::hex << rva;
            EXPECT_EQ(entry->program, program) << std::hex << rva;
        }
    }
}

}  // namespace
}  // namespace crashreport
