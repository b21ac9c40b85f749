// The x64 unwinder over unwind data built as Microsoft's toolchains write it.
#include "crashreport/walk/x64_unwind.h"
#include "crashreport/walk/tests/test_images.h"

#include <gtest/gtest.h>

namespace crashreport {
namespace {

using testing::ByteVector;
using testing::ByteWriter;
using testing::FakeMemory;

constexpr std::uint64_t kBase = 0x7FF600000000;  // where the module was loaded, not its image base
constexpr std::uint64_t kReturn = kBase + 0x1150;
constexpr std::uint64_t kStack = 0x7000;

// Puts `code` at `rva` inside a .text of 0x200 bytes that starts at 0x1000.
void Place(ByteVector& text, std::uint32_t rva, const ByteVector& code) {
    std::copy(code.begin(), code.end(), text.begin() + (rva - 0x1000));
}

// An UNWIND_INFO: version 1, `flags`, prolog size, frame register and offset, the codes (each
// slot a 16-bit value: code offset in the low byte, operation and info in the high byte), padded
// to an even count, then `tail`.
ByteVector UnwindInfo(unsigned flags, unsigned prolog, unsigned frame,
                      const std::vector<std::uint16_t>& slots, const ByteVector& tail = {}) {
    ByteWriter info;
    info.U8(static_cast<std::uint8_t>(1 | flags << 3))
        .U8(static_cast<std::uint8_t>(prolog))
        .U8(static_cast<std::uint8_t>(slots.size()))
        .U8(static_cast<std::uint8_t>(frame));
    for (const std::uint16_t slot : slots) {
        info.U16(slot);
    }
    if (slots.size() % 2 != 0) {
        info.U16(0);
    }
    return info.Raw(tail);
}

std::uint16_t Code(unsigned offset, unsigned operation, unsigned info) {
    return static_cast<std::uint16_t>(offset | (operation | info << 4) << 8);
}

// The functions of the test image (RVAs):
//   A 0x1000-0x1040  push rbx; push rbp; sub rsp,0x28 ... add rsp,0x28; pop rbp; pop rbx; ret
//   E 0x1040-0x1050  sub rsp,0x18 ... ends with a call; F 0x1050-0x1060 push rsi
//   B 0x1060-0x10A0  push rbp; sub rsp,0x40; lea rbp,[rsp+0x20]; mov [rsp+0x30],rsi (frame rbp)
//   C 0x10A0-0x10B0  a part of A, chained to A's entry
//   D 0x10B0-0x10C0  a machine frame, without and with an error code (0x10B8)
//   G 0x10C0-0x10D0  uses operation 6, which this walker does not know
//   H 0x10D0-0x1100  A's unwind data; an epilog ending in a tail jump at 0x10E0, a jump within at
//   0x10F0
// 0x1100 on is covered by no entry: leaf code.
formats::Result<formats::PeImage> TestImage() {
    ByteVector text(0x200, 0x90);
    Place(text, 0x1000, {0x53, 0x55, 0x48, 0x83, 0xEC, 0x28});
    Place(text, 0x1030, {0x48, 0x83, 0xC4, 0x28, 0x5D, 0x5B, 0xC3});
    Place(text, 0x104B, {0xE8, 0, 0, 0, 0});
    Place(text, 0x1090, {0x48, 0x8D, 0x65, 0x20, 0x5D, 0xC3});
    // add rsp,0x28; pop rbp; pop rbx; jmp 0x1000 (out of H)
    Place(text, 0x10E0, {0x48, 0x83, 0xC4, 0x28, 0x5D, 0x5B, 0xE9, 0x15, 0xFF, 0xFF, 0xFF});
    Place(text, 0x10F0, {0xEB, 0x00});

    ByteWriter xdata;
    const auto at = [&xdata] { return static_cast<std::uint32_t>(0x3000 + xdata.bytes().size()); };
    const std::uint32_t a = at();
    xdata.Raw(UnwindInfo(0, 6, 0, {Code(6, 2, 4), Code(2, 0, kBp), Code(1, 0, kBx)}));
    const std::uint32_t e = at();
    xdata.Raw(UnwindInfo(0, 4, 0, {Code(4, 2, 2)}));
    const std::uint32_t f = at();
    xdata.Raw(UnwindInfo(0, 1, 0, {Code(1, 0, kSi)}));
    const std::uint32_t b = at();
    xdata.Raw(
        UnwindInfo(0, 15, kBp | 2 << 4,
                   {Code(15, 4, kSi), 0x30 / 8, Code(10, 3, 0), Code(5, 2, 7), Code(1, 0, kBp)}));
    const std::uint32_t c = at();
    xdata.Raw(UnwindInfo(4, 0, 0, {}, ByteWriter().U32(0x1000).U32(0x1040).U32(a)));
    const std::uint32_t d0 = at();
    xdata.Raw(UnwindInfo(0, 0, 0, {Code(0, 10, 0)}));
    const std::uint32_t d1 = at();
    xdata.Raw(UnwindInfo(0, 0, 0, {Code(0, 10, 1)}));
    const std::uint32_t g = at();
    xdata.Raw(UnwindInfo(0, 0, 0, {Code(0, 6, 0), 0}));

    ByteWriter pdata;
    const std::uint32_t entries[][3] = {
        {0x1000, 0x1040, a},  {0x1040, 0x1050, e}, {0x1050, 0x1060, f},
        {0x1060, 0x10A0, b},  {0x10A0, 0x10B0, c}, {0x10B0, 0x10B8, d0},
        {0x10B8, 0x10C0, d1}, {0x10C0, 0x10D0, g}, {0x10D0, 0x1100, a},
    };
    for (const auto& entry : entries) {
        pdata.U32(entry[0]).U32(entry[1]).U32(entry[2]);
    }
    testing::ImageRecipe recipe;
    recipe.sections = {{".text", 0x1000, text, testing::kCode, 0},
                     {".pdata", 0x2000, pdata, testing::kData, 0},
                     {".xdata", 0x3000, xdata, testing::kData, 0}};
    recipe.directories[3] = {0x2000, static_cast<std::uint32_t>(pdata.bytes().size())};
    return formats::PeImage::Parse(testing::BuildImage(recipe), formats::PeImage::Layout::kFile);
}

Registers At(std::uint32_t rva, std::uint64_t sp) {
    Registers registers;
    registers.pc = kBase + rva;
    registers.Set(kSp, sp);
    registers.Set(kBx, 0x0B0B);  // values the frame itself holds
    registers.Set(kBp, 0x0C0C);
    registers.Set(kSi, 0x0D0D);
    registers.Set(kAx, 0x0A0A);
    return registers;
}

// Function A's frame in its body: rbp and rbx saved above 0x28 bytes of locals.
FakeMemory FrameOfA(std::uint64_t sp) {
    FakeMemory memory;
    memory.Put(sp + 0x28, 0xB0B0, 8);
    memory.Put(sp + 0x30, 0xB1B1, 8);
    memory.Put(sp + 0x38, kReturn, 8);
    return memory;
}

TEST(UnwindX64, UndoesWhatThePrologHasDoneAtEachPointOfTheFunction) {
    const formats::Result<formats::PeImage> image = TestImage();
    ASSERT_TRUE(image);
    const FakeMemory memory = FrameOfA(kStack);
    struct Case {
        std::uint32_t rva;
        std::uint64_t sp;
        std::uint64_t rbx;
        std::uint64_t rbp;
        const char* what;
    };
    const Case cases[] = {
        {0x1000, kStack + 0x38, 0x0B0B, 0x0C0C, "at the first instruction nothing is saved yet"},
        {0x1001, kStack + 0x30, 0xB1B1, 0x0C0C, "after push rbx"},
        {0x1002, kStack + 0x28, 0xB1B1, 0xB0B0, "after push rbp"},
        {0x1010, kStack, 0xB1B1, 0xB0B0, "in the body"},
        {0x1030, kStack, 0xB1B1, 0xB0B0, "at the epilog's add"},
        {0x1034, kStack + 0x28, 0xB1B1, 0xB0B0, "at the epilog's first pop"},
        {0x1035, kStack + 0x30, 0xB1B1, 0xB0B0,
         "rbp already popped: the epilog is run, not the prolog undone"},
        {0x1036, kStack + 0x38, 0x0B0B, 0x0C0C, "at the return"},
        {0x10A8, kStack, 0xB1B1, 0xB0B0, "in a part chained to A"},
        {0x10E4, kStack + 0x28, 0xB1B1, 0xB0B0, "in an epilog that ends in a tail jump"},
        {0x10F0, kStack, 0xB1B1, 0xB0B0, "at a jump within the function: the body"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Registers frame = At(c.rva, c.sp);
        if (c.rva == 0x1035) {
            frame.Set(kBp, 0xB0B0);
        }
        const std::optional<Registers> caller = UnwindX64(*image, kBase, frame, memory, true);
        ASSERT_TRUE(caller);
        EXPECT_EQ(caller->pc, kReturn);
        EXPECT_EQ(caller->sp(), kStack + 0x40);
        EXPECT_EQ(caller->gpr[kBx], c.rbx);
        EXPECT_EQ(caller->gpr[kBp], c.rbp);
        EXPECT_TRUE(caller->Has(kBx) && caller->Has(kBp) && caller->Has(kSi));
        EXPECT_FALSE(caller->Has(kAx)) << "a volatile register does not survive a call";
    }
}

TEST(UnwindX64, SavedRegistersCountFromTheFrameRegisterNotFromRsp) {
    const formats::Result<formats::PeImage> image = TestImage();
    ASSERT_TRUE(image);
    constexpr std::uint64_t kFrame = 0x8000;  // rsp after the prolog's allocation
    FakeMemory memory;
    memory.Put(kFrame + 0x30, 0x5151, 8);
    memory.Put(kFrame + 0x40, 0xB0B0, 8);
    memory.Put(kFrame + 0x48, kReturn, 8);
    for (const std::uint32_t rva : {0x1070u, 0x1090u}) {
        SCOPED_TRACE(rva == 0x1070 ? "body" : "epilog starting with lea rsp,[rbp+0x20]");
        // The body has since moved rsp far down (alloca); only rbp still says where the frame is.
        Registers frame = At(rva, kFrame - 0x100);
        frame.Set(kBp, kFrame + 0x20);
        const std::optional<Registers> caller = UnwindX64(*image, kBase, frame, memory, true);
        ASSERT_TRUE(caller);
        EXPECT_EQ(caller->pc, kReturn);
        EXPECT_EQ(caller->sp(), kFrame + 0x50);
        EXPECT_EQ(caller->gpr[kBp], 0xB0B0u);
        if (rva == 0x1070) {
            EXPECT_EQ(caller->gpr[kSi], 0x5151u);
        }
    }
}

TEST(UnwindX64, AReturnAddressAtTheEndOfItsFunctionBelongsToThatFunction) {
    const formats::Result<formats::PeImage> image = TestImage();
    ASSERT_TRUE(image);
    FakeMemory memory;
    memory.Put(kStack + 0x18, kReturn, 8);  // E's frame: 0x18 bytes of locals
    memory.Put(kStack, kReturn + 1, 8);     // where F, before its first push, returns to
    // Below a call, the frame stands at 0x1050: E's call returns there, past E's end.
    const std::optional<Registers> belowCall =
        UnwindX64(*image, kBase, At(0x1050, kStack), memory, false);
    ASSERT_TRUE(belowCall);
    EXPECT_EQ(belowCall->pc, kReturn);
    EXPECT_EQ(belowCall->sp(), kStack + 0x20);
    // As the innermost frame the same pc is F's first instruction.
    const std::optional<Registers> innermost =
        UnwindX64(*image, kBase, At(0x1050, kStack), memory, true);
    ASSERT_TRUE(innermost);
    EXPECT_EQ(innermost->pc, kReturn + 1);
    EXPECT_EQ(innermost->sp(), kStack + 8);
}

TEST(UnwindX64, LeafCodeMachineFramesAndWhatCannotBeUnwound) {
    const formats::Result<formats::PeImage> image = TestImage();
    ASSERT_TRUE(image);
    FakeMemory memory;
    memory.Put(kStack, kReturn, 8);
    memory.Put(kStack + 8, kReturn + 8, 8);
    memory.Put(kStack + 24, 0x9000, 8);
    memory.Put(kStack + 32, 0x9800, 8);

    const std::optional<Registers> leaf =
        UnwindX64(*image, kBase, At(0x1100, kStack), memory, true);
    ASSERT_TRUE(leaf);
    EXPECT_EQ(leaf->pc, kReturn);
    EXPECT_EQ(leaf->sp(), kStack + 8);

    const std::optional<Registers> machine =
        UnwindX64(*image, kBase, At(0x10B0, kStack), memory, true);
    ASSERT_TRUE(machine);
    EXPECT_EQ(machine->pc, kReturn);
    EXPECT_EQ(machine->sp(), 0x9000u);
    const std::optional<Registers> withErrorCode =
        UnwindX64(*image, kBase, At(0x10B8, kStack), memory, true);
    ASSERT_TRUE(withErrorCode);
    EXPECT_EQ(withErrorCode->pc, kReturn + 8);
    EXPECT_EQ(withErrorCode->sp(), 0x9800u);

    EXPECT_FALSE(UnwindX64(*image, kBase, At(0x10C0, kStack), memory, true)) << "unknown operation";
    EXPECT_FALSE(UnwindX64(*image, kBase, At(0x1010, kStack), FakeMemory(), true)) << "no stack";
    EXPECT_FALSE(UnwindX64(*image, kBase, At(0x9000, kStack), memory, true)) << "outside the image";
    EXPECT_FALSE(UnwindX64(*image, kBase + 0x10000, At(0x1010, kStack), memory, true))
        << "below the module";
}

TEST(UnwindX64, AFunctionStartsAtItsPrimaryEntry) {
    const formats::Result<formats::PeImage> image = TestImage();
    ASSERT_TRUE(image);
    EXPECT_EQ(X64FunctionStart(*image, 0x1020), 0x1000u);
    EXPECT_EQ(X64FunctionStart(*image, 0x10A8), 0x1000u) << "through the chained entry";
    EXPECT_EQ(X64FunctionStart(*image, 0x1065), 0x1060u);
    EXPECT_FALSE(X64FunctionStart(*image, 0x1100));
}

}  // namespace
}  // namespace crashreport
