// Test helper: makes one chosen allocation of the whole program fail (the
// program's operator new is replaced; the shared library's calls reach it too).
#pragma once

namespace velqa::test {

// Counts allocations from now on and throws std::bad_alloc at the n-th
// (0 = the next one); a negative n stops failing.
void fail_allocation(int n);

// Whether an allocation has failed since the last fail_allocation call.
bool allocation_failed();

}  // namespace velqa::test
