// The .eh_frame rule runner over sections built as GCC writes them for i386.
#include "crashreport/walk/cfi.h"
#include "crashreport/walk/tests/test_images.h"

#include <gtest/gtest.h>

namespace crashreport {
namespace {

using testing::ByteVector;
using testing::EhFrame;
using testing::ByteWriter;
using testing::FakeMemory;

constexpr std::uint64_t kSection = 0x6F4A3000;
constexpr std::uint32_t kPushing = 0x6F481590;       // pushes ebp and ebx, allocates, has an epilog
constexpr std::uint32_t kFramePointer = 0x6F481800;  // CFA from ebp once set up
constexpr std::uint32_t kRealigned = 0x6F481A00;     // CFA and ebp by DWARF expressions
constexpr std::uint32_t kOutermost = 0x6F481C00;     // the return address is undefined
constexpr std::uint32_t kReturn = 0x00401841;
constexpr std::uint64_t kEsp = 0x64FD00;

// advance_loc n (n < 64), def_cfa_offset n, offset r at cfa - 4n, restore r.
std::uint8_t Advance(unsigned delta) {
    return static_cast<std::uint8_t>(0x40 | delta);
}
ByteVector CfaOffset(unsigned offset) {
    return ByteWriter().U8(0x0E).Uleb(offset);
}
std::uint8_t Saved(unsigned reg) {
    return static_cast<std::uint8_t>(0x80 | reg);
}
std::uint8_t Restore(unsigned reg) {
    return static_cast<std::uint8_t>(0xC0 | reg);
}

ByteVector Concat(std::initializer_list<ByteVector> parts) {
    ByteVector all;
    for (const ByteVector& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// As GCC describes a function that pushes ebp and ebx, allocates 20 bytes, and returns early
// from the middle through an epilog bracketed by remember_state and restore_state.
ByteVector PushingInstructions() {
    return Concat({{Advance(1)},
                   CfaOffset(8),
                   {Saved(kBp), 2},
                   {Advance(1)},
                   CfaOffset(12),
                   {Saved(kBx), 3},
                   {Advance(3)},
                   CfaOffset(32),
                   {Advance(0x20), 0x0A},
                   CfaOffset(12),
                   {Advance(1), Restore(kBx)},
                   CfaOffset(8),
                   {Advance(1), Restore(kBp)},
                   CfaOffset(4),
                   {Advance(1), 0x0B}});
}

ByteVector TestSection() {
    EhFrame frame(kSection);
    const std::uint32_t cie = frame.Cie(testing::GccCieInstructions());
    frame.Fde(cie, kPushing, 0x1E0, PushingInstructions());
    frame.Fde(cie, kFramePointer, 0x100,
              Concat({{Advance(1)}, CfaOffset(8), {Saved(kBp), 2}, {Advance(2), 0x0D, kBp}}));
    // CFA = [ebp - 4]; ebp was saved at [ebp].
    frame.Fde(cie, kRealigned, 0x100, {0x0F, 0x03, 0x75, 0x7C, 0x06, 0x10, kBp, 0x02, 0x75, 0x00});
    frame.Fde(cie, kOutermost, 0x10, {0x07, 0x08});
    return frame.bytes();
}

Registers Frame(std::uint64_t pc, std::uint64_t esp) {
    Registers registers;
    registers.pc = pc;
    registers.Set(kSp, esp);
    registers.Set(kBp, 0x1111);
    registers.Set(kBx, 0x2222);
    registers.Set(kAx, 0x3333);
    return registers;
}

TEST(Cfi, EachRowOfAFunctionGivesItsCallersRegisters) {
    const ByteVector section = TestSection();
    struct Case {
        std::uint32_t offset;
        std::uint64_t cfa;  // above esp
        bool ebpSaved;
        bool ebxSaved;
    };
    const Case cases[] = {
        {0x00, 4, false, false},
        {0x01, 8, true, false},
        {0x02, 12, true, true},
        {0x10, 32, true, true},
        {0x25, 12, true, true},
        {0x26, 8, true, false},
        {0x27, 4, false, false},
        // restore_state brings back the CFA rule with the others, as GCC relies on after an
        // early return.
        {0x28, 32, true, true},
        {0x1DF, 32, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "offset " << std::hex << c.offset);
        FakeMemory memory;
        const std::uint64_t cfa = kEsp + c.cfa;
        memory.Put(cfa - 4, kReturn, 4);
        memory.Put(cfa - 8, 0xEB0, 4);
        memory.Put(cfa - 12, 0xEB1, 4);
        const std::optional<Registers> caller = UnwindCfi(section, kSection, kPushing + c.offset,
                                                          Frame(kPushing + c.offset, kEsp), memory);
        ASSERT_TRUE(caller);
        EXPECT_EQ(caller->pc, kReturn);
        EXPECT_EQ(caller->sp(), cfa);
        EXPECT_EQ(caller->gpr[kBp], c.ebpSaved ? 0xEB0u : 0x1111u);
        EXPECT_EQ(caller->gpr[kBx], c.ebxSaved ? 0xEB1u : 0x2222u);
        EXPECT_FALSE(caller->Has(kAx)) << "eax is the callee's to change";
    }
}

TEST(Cfi, FollowsTheFramePointerAndDwarfExpressions) {
    const ByteVector section = TestSection();
    FakeMemory memory;
    constexpr std::uint64_t kEbp = 0x64FD80;
    memory.Put(kEbp, 0xEB0, 4);
    memory.Put(kEbp + 4, kReturn, 4);
    Registers frame = Frame(kFramePointer + 0x50, 0x64F000);  // esp far below: alloca
    frame.Set(kBp, kEbp);
    std::optional<Registers> caller = UnwindCfi(section, kSection, frame.pc, frame, memory);
    ASSERT_TRUE(caller);
    EXPECT_EQ(caller->pc, kReturn);
    EXPECT_EQ(caller->sp(), kEbp + 8);
    EXPECT_EQ(caller->gpr[kBp], 0xEB0u);

    FakeMemory realigned;
    realigned.Put(kEbp - 4, 0x64FE00, 4);  // where the CFA was kept before the stack was aligned
    realigned.Put(0x64FE00 - 4, kReturn, 4);
    realigned.Put(kEbp, 0xEB0, 4);
    frame.pc = kRealigned + 0x20;
    caller = UnwindCfi(section, kSection, frame.pc, frame, realigned);
    ASSERT_TRUE(caller);
    EXPECT_EQ(caller->pc, kReturn);
    EXPECT_EQ(caller->sp(), 0x64FE00u);
    EXPECT_EQ(caller->gpr[kBp], 0xEB0u);
}

TEST(Cfi, FindsTheFdeThatCoversAnAddress) {
    const ByteVector section = TestSection();
    struct Case {
        std::uint64_t address;
        std::optional<std::uint64_t> begin;
    };
    const Case cases[] = {
        {kPushing - 1, std::nullopt},          {kPushing, kPushing},
        {kPushing + 0x1DF, kPushing},          {kPushing + 0x1E0, std::nullopt},
        {kFramePointer + 0xFF, kFramePointer}, {kOutermost + 0x10, std::nullopt},
    };
    for (const Case& c : cases) {
        const std::optional<FdeRange> found = FindFde(section, kSection, c.address);
        ASSERT_EQ(found.has_value(), c.begin.has_value()) << std::hex << c.address;
        if (found) {
            EXPECT_EQ(found->begin, *c.begin);
        }
    }
    // The 64-bit length form, for a CIE.
    EhFrame longForm(kSection);
    ByteVector cie = ByteWriter()
                         .U32(0)
                         .U8(1)
                         .Raw({'z', 'R', 0})
                         .Uleb(1)
                         .Sleb(-4)
                         .U8(8)
                         .Uleb(1)
                         .U8(0x1B)
                         .Raw(testing::GccCieInstructions());
    cie.resize(32, 0);
    longForm.Long(cie);
    longForm.Fde(0, kPushing, 0x10, {});
    EXPECT_TRUE(FindFde(longForm.bytes(), kSection, kPushing + 4));
}

TEST(Cfi, DamagedOrUnknownInformationGivesNothing) {
    FakeMemory memory;
    memory.Put(kEsp, kReturn, 4);
    const auto unwind = [&](const ByteVector& section, std::uint64_t pc) {
        return UnwindCfi(section, kSection, pc, Frame(pc, kEsp), memory);
    };
    const auto withFde = [](const ByteVector& instructions) {
        EhFrame frame(kSection);
        frame.Fde(frame.Cie(testing::GccCieInstructions()), kPushing, 0x10, instructions);
        return frame.bytes();
    };
    ASSERT_TRUE(unwind(withFde({}), kPushing)) << "the well-formed base case";
    EXPECT_FALSE(unwind(TestSection(), kOutermost)) << "the return address is undefined";
    EXPECT_FALSE(unwind(withFde({0x3F}), kPushing))
        << "an operation this interpreter does not know";
    EXPECT_FALSE(unwind(withFde({0x0B}), kPushing)) << "restore_state with nothing remembered";
    EXPECT_FALSE(unwind(withFde({0x0C, 0x09, 0x04}), kPushing))
        << "CFA from a register not followed";

    // One byte short, the FDE loses only a padding nop: read as far as the section goes, it would
    // still unwind.
    ByteVector cut = withFde({});
    cut.pop_back();
    EXPECT_FALSE(unwind(cut, kPushing)) << "the last FDE runs past the section's end";
    ByteVector wrongCie = withFde({});
    wrongCie[28] = 0xFF;  // the FDE's CIE pointer: after the 24-byte CIE and the FDE's length
    EXPECT_FALSE(unwind(wrongCie, kPushing)) << "a CIE pointer before the section";
    EXPECT_FALSE(unwind(withFde({}), kPushing + 0x10)) << "outside every FDE";
    EXPECT_FALSE(UnwindCfi(withFde({}), kSection, kPushing, Frame(kPushing, kEsp), FakeMemory()))
        << "the return address is not in the dump";
}

}  // namespace
}  // namespace crashreport
