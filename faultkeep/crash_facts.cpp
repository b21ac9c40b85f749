#include "faultkeep/crash_facts.h"

#include "formats/bytes.h"
#include "formats/context_layout.h"
#include "formats/hex.h"

#include <algorithm>
#include <optional>

namespace faultkeep {
namespace {

// The stack pointer in the CONTEXT at `context` of a process whose pointers are `pointerBytes`
// wide; nullopt when the context is too short to hold it.
std::optional<std::uint64_t> StackPointerOf(const minidump::Minidump& dump,
                                            minidump::Location context, unsigned pointerBytes) {
    const std::uint64_t at =
        pointerBytes == 8 ? formats::context::kAmd64Rsp : formats::context::kX86Esp;
    const auto bytes = dump.Bytes(context);
    if (!bytes) {
        return std::nullopt;
    }
    if (pointerBytes == 8) {
        return formats::ReadLe<std::uint64_t>(*bytes, at);
    }
    return formats::ReadLe<std::uint32_t>(*bytes, at);
}

}  // namespace

bool IsTheCrashedProcess(std::uint64_t processStarted, std::uint64_t toolStarted,
                         bool hasCrashingThread) {
    return processStarted <= toolStarted || hasCrashingThread;
}

std::vector<AddressRange> HeldRanges(const minidump::Minidump& dump) {
    std::vector<AddressRange> held;
    const auto add = [&](std::uint64_t start, std::uint64_t size) {
        if (size != 0) {
            // A range that would run past the top of the address space ends there.
            held.push_back({start, start + size < start ? UINT64_MAX : start + size});
        }
    };
    if (dump.Memory()) {
        for (const minidump::MemoryRange& range : *dump.Memory()) {
            add(range.start, range.bytes.size);
        }
    }
    if (const auto threads = dump.Threads()) {
        for (const minidump::Thread& thread : *threads) {
            add(thread.stackStart, thread.stack.size);
        }
    }
    std::sort(held.begin(), held.end(), [](const AddressRange& left, const AddressRange& right) {
        return left.start < right.start;
    });
    return held;
}

bool HoldsAddress(const minidump::Minidump& dump, std::uint64_t address) {
    const std::vector<AddressRange> held = HeldRanges(dump);
    return std::any_of(held.begin(), held.end(), [&](const AddressRange& range) {
        return address >= range.start && address < range.end;
    });
}

formats::Status CheckTrue(const minidump::Minidump& dump, const CrashFacts& facts) {
    const auto exception = dump.Exception();
    if (!exception) {
        return formats::Status::Failure(exception.error());
    }
    if (exception->code != facts.exceptionCode) {
        return formats::Status::Failure("the exception's code is " + formats::Hex(exception->code) +
                                        ", the process's " + formats::Hex(facts.exceptionCode));
    }
    if (exception->address != facts.exceptionAddress) {
        return formats::Status::Failure("the exception's address is " +
                                        formats::Hex(exception->address) + ", the process's " +
                                        formats::Hex(facts.exceptionAddress));
    }
    const std::optional<std::uint64_t> stackPointer =
        StackPointerOf(dump, exception->context, facts.pointerBytes);
    if (!stackPointer) {
        return formats::Status::Failure("the exception's context holds no stack pointer");
    }
    if (*stackPointer != facts.stackPointer) {
        return formats::Status::Failure("the exception's stack pointer is " +
                                        formats::Hex(*stackPointer) + ", the process's " +
                                        formats::Hex(facts.stackPointer));
    }

    const auto threads = dump.Threads();
    if (!threads) {
        return formats::Status::Failure(threads.error());
    }
    if (std::none_of(threads->begin(), threads->end(),
                     [&](const minidump::Thread& thread) { return thread.id == facts.threadId; })) {
        return formats::Status::Failure("the thread list lacks the crashing thread " +
                                        formats::Hex(facts.threadId));
    }
    if (facts.stackPointerMapped && !HoldsAddress(dump, facts.stackPointer)) {
        return formats::Status::Failure(
            "the dump lacks the stack at the exception's stack pointer " +
            formats::Hex(facts.stackPointer));
    }

    const auto modules = dump.Modules();
    if (!modules) {
        return formats::Status::Failure(modules.error());
    }
    if (std::none_of(modules->begin(), modules->end(), [&](const minidump::Module& module) {
            return module.base == facts.programBase && module.size == facts.programSize;
        })) {
        return formats::Status::Failure("the module list lacks the crashed program at " +
                                        formats::Hex(facts.programBase));
    }
    return formats::Status::Ok();
}

}  // namespace faultkeep
