// Walks a thread's stack from its registers to its outermost frame, saying for each frame how it
// was found. Each step tries, in order: the module's own unwind information (x64 unwind data; on
// i386 the frame data of the module's PDB, or the image's DWARF call-frame information), on i386
// the frame pointer chain, and last a scan of the stack for a word that looks like a return
// address.
#pragma once

#include "formats/bytes.h"
#include "crashreport/frame_data.h"
#include "formats/pe_image.h"
#include "crashreport/registers.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace crashreport {

enum class FoundBy { kContext, kUnwindInfo, kCfi, kFrameData, kFramePointer, kScan };

// "context", "unwind info", "cfi", "frame data", "frame pointer", "scan".
const char* FoundByText(FoundBy how);

struct Frame {
    std::uint64_t pc = 0;  // the innermost frame's faulting pc; a return address above it
    std::uint64_t sp = 0;
    FoundBy foundBy = FoundBy::kContext;
};

// A module of the crashed process as the walk sees it: where it lies, and its image when at hand
// (from the symbols directory, or from the dump when it captured the module's memory), and the
// frame data of its PDB when it has one.
struct LoadedModule {
    std::uint64_t base = 0;
    std::uint64_t size = 0;
    const formats::PeImage* image = nullptr;
    const FrameDataTable* frameData = nullptr;
};

// The captured part of the thread's stack: [low, high).
struct StackBounds {
    std::uint64_t low = 0;
    std::uint64_t high = 0;
};

struct Walk {
    std::vector<Frame> frames;  // innermost first; frames[0] is `context`
    bool cutShort = false;      // maxFrames was reached with the stack not yet at its end
};

Walk WalkStack(Architecture architecture, const Registers& context,
               std::span<const LoadedModule> modules, const Memory& memory, StackBounds stack,
               std::size_t maxFrames);

// Whether `before`, the bytes just ahead of an address, end with a call instruction: a direct
// call (E8 rel32) or an indirect one (FF /2 with any addressing form), so that the address is
// where a call returns to.
bool EndsWithCall(formats::Bytes before);

}  // namespace crashreport
