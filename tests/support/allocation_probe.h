// Sees every heap allocation of the test process: operator new and the C allocator alike.
#pragma once

#include <cstddef>

namespace probe {

// Counts the allocations made while it lives.
class AllocationCounter {
public:
    AllocationCounter();
    ~AllocationCounter();
    AllocationCounter(const AllocationCounter&) = delete;
    AllocationCounter& operator=(const AllocationCounter&) = delete;

    std::size_t Count() const;
};

// While it lives, the `n`th operator new from now on (1: the next one) throws std::bad_alloc;
// the others succeed.
class FailNthAllocation {
public:
    explicit FailNthAllocation(std::size_t n);
    ~FailNthAllocation();
    FailNthAllocation(const FailNthAllocation&) = delete;
    FailNthAllocation& operator=(const FailNthAllocation&) = delete;

    bool Failed() const;  // whether the nth allocation has come
};

}  // namespace probe
