/*
 * Replaces the global operator new and delete so that the heap in use can be measured. The new
 * forms pass their block to counted, which adds to held and raises peak; the delete forms go
 * through uncounted. A test calls reset_heap_peak, runs its code and then reads heap_peak_bytes.
 */
#include "heap_peak.hpp"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace agentd::agent_projects::testing {
namespace {

std::atomic<std::size_t> held{0};
std::atomic<std::size_t> peak{0};

void* counted(void* block) {
  if (!block) throw std::bad_alloc();
  // fetch_add returns the old total, so the size is added once more. The usable size may exceed
  // the requested one, and uncounted subtracts the same measure.
  const std::size_t now = held.fetch_add(::malloc_usable_size(block)) + ::malloc_usable_size(block);
  std::size_t seen = peak.load();
  // A failed exchange loads the current peak into seen, so the loop ends once another thread has
  // stored a higher one.
  while (now > seen && !peak.compare_exchange_weak(seen, now)) {
  }
  return block;
}

void uncounted(void* block) noexcept {
  if (!block) return;
  // The size must be read before the block is freed.
  held.fetch_sub(::malloc_usable_size(block));
  std::free(block);
}

void* aligned(std::size_t size, std::align_val_t alignment) {
  const auto align = static_cast<std::size_t>(alignment);
  // Rounds up to a multiple of the alignment, as aligned_alloc expects: 20 bytes at 16 become 32.
  return std::aligned_alloc(align, (size + align - 1) / align * align);
}

}  // namespace

std::size_t heap_bytes() {
  return held.load();
}

void reset_heap_peak() {
  peak.store(held.load());
}

std::size_t heap_peak_bytes() {
  return peak.load();
}

}  // namespace agentd::agent_projects::testing

using agentd::agent_projects::testing::counted;
using agentd::agent_projects::testing::uncounted;

void* operator new(std::size_t size) {
  // malloc(0) may return null, which counted would take for exhausted memory.
  return counted(std::malloc(size ? size : 1));
}
void* operator new[](std::size_t size) {
  return counted(std::malloc(size ? size : 1));
}
void* operator new(std::size_t size, std::align_val_t alignment) {
  return counted(agentd::agent_projects::testing::aligned(size ? size : 1, alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return counted(agentd::agent_projects::testing::aligned(size ? size : 1, alignment));
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  void* block = std::malloc(size ? size : 1);
  // counted throws on null, which would end the program in a noexcept function.
  return block ? counted(block) : nullptr;
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  void* block = std::malloc(size ? size : 1);
  return block ? counted(block) : nullptr;
}
void operator delete(void* block) noexcept {
  uncounted(block);
}
void operator delete[](void* block) noexcept {
  uncounted(block);
}
void operator delete(void* block, std::size_t) noexcept {
  uncounted(block);
}
void operator delete[](void* block, std::size_t) noexcept {
  uncounted(block);
}
void operator delete(void* block, std::align_val_t) noexcept {
  uncounted(block);
}
void operator delete[](void* block, std::align_val_t) noexcept {
  uncounted(block);
}
void operator delete(void* block, std::size_t, std::align_val_t) noexcept {
  uncounted(block);
}
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept {
  uncounted(block);
}
