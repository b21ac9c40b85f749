// CONTEXT records of both architectures read into the walk's registers.
#include "crashreport/walk/cpu_context.h"
#include "formats/testing/byte_writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace crashreport {
namespace {

std::vector<std::uint8_t> Context(std::size_t size, std::size_t at, std::uint64_t value,
                                  unsigned width) {
    std::vector<std::uint8_t> bytes(size, 0);
    formats::testing::Poke(bytes, at, value, width);
    return bytes;
}

TEST(ReadContext, ReadsEachRegisterFromItsPlaceInTheRecord) {
    // x86 CONTEXT: 716 bytes; Eip at 0xB8, Esp at 0xC4, Ebp at 0xB4, Ebx at 0xA4.
    struct Case {
        Architecture architecture;
        std::size_t size;
        std::size_t offset;
        unsigned reg;  // 16 for the pc
    };
    const Case cases[] = {
        {Architecture::kX86, 716, 0xB8, 16},      {Architecture::kX86, 716, 0xC4, kSp},
        {Architecture::kX86, 716, 0xB4, kBp},     {Architecture::kX86, 716, 0xA4, kBx},
        {Architecture::kX86, 716, 0x9C, kDi},     {Architecture::kX86, 716, 0xB0, kAx},
        {Architecture::kAmd64, 1232, 0xF8, 16},   {Architecture::kAmd64, 1232, 0x98, kSp},
        {Architecture::kAmd64, 1232, 0xA0, kBp},  {Architecture::kAmd64, 1232, 0x90, kBx},
        {Architecture::kAmd64, 1232, 0xF0, kR15}, {Architecture::kAmd64, 1232, 0x78, kAx},
    };
    for (const Case& c : cases) {
        const unsigned width = c.architecture == Architecture::kAmd64 ? 8 : 4;
        const std::uint64_t value = width == 8 ? 0x1122334455667788 : 0x55667788;
        const std::optional<Registers> registers =
            ReadContext(Context(c.size, c.offset, value, width), c.architecture);
        ASSERT_TRUE(registers) << c.offset;
        EXPECT_EQ(c.reg == 16 ? registers->pc : registers->gpr[c.reg], value)
            << std::hex << c.offset;
        EXPECT_TRUE(registers->Has(kBx) && registers->Has(kAx));
    }
    EXPECT_FALSE(ReadContext(std::vector<std::uint8_t>(0xC7, 0), Architecture::kX86));
    EXPECT_FALSE(ReadContext(std::vector<std::uint8_t>(0xFF, 0), Architecture::kAmd64));
}

}  // namespace
}  // namespace crashreport
