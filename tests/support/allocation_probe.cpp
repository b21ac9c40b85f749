#include "tests/support/allocation_probe.h"

#include <atomic>
#include <cstdlib>
#include <new>

// glibc's own allocator entry points, which the replacements below forward to.
extern "C" void* __libc_malloc(std::size_t size);
extern "C" void* __libc_calloc(std::size_t count, std::size_t size);
extern "C" void* __libc_realloc(void* block, std::size_t size);

namespace {

std::atomic<bool> g_counting{false};
std::atomic<std::size_t> g_count{0};
std::atomic<std::size_t> g_failCountdown{0};
std::atomic<bool> g_failed{false};

void Note() {
    if (g_counting.load()) {
        ++g_count;
    }
}

void* New(std::size_t size) {
    if (g_failCountdown.load() != 0 && --g_failCountdown == 0) {
        g_failed = true;
        throw std::bad_alloc();
    }
    Note();
    if (void* block = __libc_malloc(size == 0 ? 1 : size)) {
        return block;
    }
    throw std::bad_alloc();
}

}  // namespace

extern "C" void* malloc(std::size_t size) {
    Note();
    return __libc_malloc(size);
}

extern "C" void* calloc(std::size_t count, std::size_t size) {
    Note();
    return __libc_calloc(count, size);
}

extern "C" void* realloc(void* block, std::size_t size) {
    Note();
    return __libc_realloc(block, size);
}

void* operator new(std::size_t size) { return New(size); }
void* operator new[](std::size_t size) { return New(size); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }

namespace probe {

AllocationCounter::AllocationCounter() {
    g_count = 0;
    g_counting = true;
}

AllocationCounter::~AllocationCounter() { g_counting = false; }

std::size_t AllocationCounter::Count() const { return g_count.load(); }

FailNthAllocation::FailNthAllocation(std::size_t n) {
    g_failed = false;
    g_failCountdown = n;
}

FailNthAllocation::~FailNthAllocation() { g_failCountdown = 0; }

bool FailNthAllocation::Failed() const { return g_failed.load(); }

}  // namespace probe
