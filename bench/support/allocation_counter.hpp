// Counts the heap allocations of the whole benchmark process, so a benchmark
// can report allocations per call next to its time.
#pragma once

#include <cstdint>

namespace quorvex_bench {

// Number of malloc-family calls (operator new ends in malloc too) so far.
std::int64_t heapAllocationCount();

}  // namespace quorvex_bench
