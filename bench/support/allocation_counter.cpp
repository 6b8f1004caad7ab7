/*
 * Defines the C allocation functions for the whole program: each one that allocates adds one to a
 * shared atomic counter and passes the request to glibc's __libc_ functions. heapAllocationCount
 * reads that counter, so callers take the difference of two readings. Frees are not subtracted.
 */
#include "support/allocation_counter.hpp"

#include <atomic>
#include <cerrno>
#include <cstddef>

extern "C" {
void *__libc_malloc(std::size_t size);
void *__libc_calloc(std::size_t count, std::size_t size);
void *__libc_realloc(void *pointer, std::size_t size);
void *__libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void *pointer);
}

namespace {
// Constant-initialised, so it is ready for allocations made before any dynamic initialiser runs.
std::atomic<std::int64_t> allocationCount{0};

// Relaxed order is enough for a plain total that guards no other data.
void count() { allocationCount.fetch_add(1, std::memory_order_relaxed); }
}  // namespace

namespace quorvex_bench {
std::int64_t heapAllocationCount() { return allocationCount.load(); }
}  // namespace quorvex_bench

// Replacing the C allocation entry points catches Eigen, OpenCV and the
// standard containers alike.
extern "C" {
void *malloc(std::size_t size) {
  count();
  return __libc_malloc(size);
}
void *calloc(std::size_t n, std::size_t size) {
  count();
  return __libc_calloc(n, size);
}
void *realloc(void *pointer, std::size_t size) {
  count();
  return __libc_realloc(pointer, size);
}
void *memalign(std::size_t alignment, std::size_t size) {
  count();
  return __libc_memalign(alignment, size);
}
void *aligned_alloc(std::size_t alignment, std::size_t size) {
  count();
  return __libc_memalign(alignment, size);
}
int posix_memalign(void **result, std::size_t alignment, std::size_t size) {
  count();
  *result = __libc_memalign(alignment, size);
  // posix_memalign reports failure through its return value, not through errno.
  return *result ? 0 : ENOMEM;
}
void free(void *pointer) { __libc_free(pointer); }
}
