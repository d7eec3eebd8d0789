// Replaces the program's allocation functions with malloc-based ones that can
// fail on request (see alloc_failure.h).
#include "alloc_failure.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

std::atomic<int> g_countdown{-1};  // allocations left before the failing one; -1: never
// Set by the allocation that is made to fail and cleared whenever fail_allocation is called.
std::atomic<bool> g_failed{false};

// Takes one step off the countdown per call and fails the call that moves it from 0 to -1. With 2
// stored, two calls pass and the third fails; later calls pass again until the countdown is set
// anew.
bool this_one_fails() {
  int left = g_countdown.load(std::memory_order_relaxed);
  while (left >= 0) {
    // When another thread got in first, the exchange reloads left and the loop tests it again, so
    // two threads cannot both claim the failing allocation.
    if (g_countdown.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
      if (left > 0) return false;
      g_failed.store(true, std::memory_order_relaxed);
      return true;
    }
  }
  return false;
}

void* allocate(std::size_t size, std::size_t alignment) {
  if (this_one_fails()) return nullptr;
  // malloc(0) may return null, which allocate_or_throw would take for a failure.
  if (size == 0) size = 1;
  if (alignment <= alignof(std::max_align_t)) return std::malloc(size);
  // The size is rounded up to a multiple of the alignment, as aligned_alloc may demand: 100 bytes
  // at alignment 64 become 128.
  return std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
}

void* allocate_or_throw(std::size_t size, std::size_t alignment) {
  void* p = allocate(size, alignment);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

constexpr std::size_t PLAIN = alignof(std::max_align_t);

}  // namespace

namespace velqa::test {

void fail_allocation(int n) {
  // Even a call that only stops failing clears the flag, so read allocation_failed() before it.
  g_failed.store(false, std::memory_order_relaxed);
  g_countdown.store(n < 0 ? -1 : n, std::memory_order_relaxed);
}

bool allocation_failed() { return g_failed.load(std::memory_order_relaxed); }

}  // namespace velqa::test

void* operator new(std::size_t size) { return allocate_or_throw(size, PLAIN); }
void* operator new[](std::size_t size) { return allocate_or_throw(size, PLAIN); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return allocate(size, PLAIN);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return allocate(size, PLAIN);
}
void* operator new(std::size_t size, std::align_val_t a) {
  return allocate_or_throw(size, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t size, std::align_val_t a) {
  return allocate_or_throw(size, static_cast<std::size_t>(a));
}
// Memory from malloc and from aligned_alloc is both released by free, so the delete forms need
// neither size nor alignment.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
