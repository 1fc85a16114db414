#pragma once
// The most heap this test program held at once since the last reset, counted by its own
// operator new and delete: it shows what a call keeps alive, whatever the allocator (or a
// sanitizer's quarantine) does with freed memory. Memory taken with malloc directly (the
// zstd decoder's) is not counted.

#include <cstddef>

namespace agentd::agent_projects::testing {

// Bytes held now.
std::size_t heap_bytes();

// Starts a new peak at what is held now.
void reset_heap_peak();

// The most bytes held at once since the last reset.
std::size_t heap_peak_bytes();

}  // namespace agentd::agent_projects::testing
