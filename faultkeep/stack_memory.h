// The faulting stack in a dump. dbghelp saves each thread's stack from the thread's current stack
// pointer up to the stack base its TEB names. After a stack overflow, or with little stack left,
// the crash hand-off runs on a stack of its own on the same thread, so what dbghelp saves is that
// stack, and the one the exception happened on, the one a reader needs, is missing. faultkeep
// then adds what the dump lacks of it: the memory from the exception's stack pointer up, to a
// memory list that every minidump reader searches by address; the thread's own record stays as
// dbghelp wrote it. The check (crash_facts.h) asks for the same range, so a dump that holds only a
// little of the stack around the pointer is amended or refused, never published as it is.
// Portable: the process and the file are reached through the caller.
#pragma once

#include "faultkeep/crash_facts.h"
#include "faultkeep/process_reader.h"
#include "formats/minidump_reader.h"
#include "formats/minidump_writer.h"

#include <cstdint>
#include <vector>

namespace faultkeep {

// The most stack added: the innermost MiB, where a recursion shows itself many times over and the
// frames of any other crash lie; a thread's stack is seldom reserved larger than that.
inline constexpr std::uint64_t kMaxAddedStack = 1024 * 1024;

// How many bytes of the stack from `stackPointer` to add when the committed region that holds it
// ends at `regionEnd`: up to that end, at most kMaxAddedStack.
std::uint64_t StackBytesToAdd(std::uint64_t stackPointer, std::uint64_t regionEnd);

// The stack every dump of the crash in `facts` holds: from the exception's stack pointer up to
// the end of its committed region, at most kMaxAddedStack; empty when the process has no
// memory at the stack pointer.
formats::minidump::AddressRange FaultingStack(const CrashFacts& facts);

// The edits that add to `dump` the parts of `range` it does not hold, each read through `read`
// alone, as formats::minidump::MemoryListEdits adds memory; a part that does not read is left
// out. Empty when the dump already holds all of `range`, its memory lists or its directory do
// not read, nothing reads, or the file would outgrow the 32-bit offsets of the format.
std::vector<formats::minidump::Edit> MemoryEdits(const formats::minidump::Minidump& dump,
                                                 const formats::minidump::AddressRange& range,
                                                 const ProcessReader& read);

}  // namespace faultkeep
