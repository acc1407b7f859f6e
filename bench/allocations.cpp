/*
 * Replaces the global operator new and delete with versions over malloc, aligned_alloc and free
 * that share one atomic counter. Deletes leave the counter alone, so it is a running total, and
 * the cost of a stretch of code is the difference between two readings.
 */
#include "bench/allocations.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// Constant-initialized, so allocations made by static constructors before main are counted too.
std::atomic<uint64_t> gAllocations{0};

void* Allocate(std::size_t size) {
  // Relaxed order is enough because no other data is published through the count; failed requests
  // are counted as well.
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like exhaustion here.
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}

void* AllocateAligned(std::size_t size, std::align_val_t alignment) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  // With alignment 64, size 100 becomes 163 / 64 * 64 = 128, and size 0 becomes 64.
  const auto align = static_cast<std::size_t>(alignment);
  // aligned_alloc wants a size that is a multiple of the alignment.
  if (void* block = std::aligned_alloc(align, (size + align - 1) / align * align + (size == 0 ? align : 0)))
    return block;
  throw std::bad_alloc();
}

}  // namespace

namespace huevane::bench {

uint64_t Allocations() { return gAllocations.load(std::memory_order_relaxed); }

}  // namespace huevane::bench

// The replaceable forms that allocate; the others (nothrow, arrays) reach
// these through the standard library's defaults.
void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, std::align_val_t alignment) { return AllocateAligned(size, alignment); }
void* operator new[](std::size_t size, std::align_val_t alignment) { return AllocateAligned(size, alignment); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
// free also takes aligned_alloc's blocks, so the alignment goes unused.
void operator delete(void* block, std::align_val_t) noexcept { std::free(block); }
void operator delete[](void* block, std::align_val_t) noexcept { std::free(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { std::free(block); }
