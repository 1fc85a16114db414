#pragma once
// Giving memory back after load. The allocator keeps what thousands of connections freed
// (their buffers and TLS sessions, spread over the worker threads' arenas) for reuse, so a
// relay whose crowd has left would stay at its peak; returning the free pages brings it back
// close to its idle size.

#include <cstddef>

namespace quorvel::relay_server {

// Returns the allocator's free pages to the kernel. Blocks for a moment (milliseconds for a
// large heap); call it from a worker after a drop, never per connection.
void return_free_memory();

// Decides when a drop in open connections is worth return_free_memory(): each time the
// count halves from its highest since the last return, down to a few. Not thread-safe: its
// owner locks it.
class MemoryReturn {
 public:
  explicit MemoryReturn(std::size_t least = 16) : least_(least) {}
  // The open connections now; true when memory should be returned.
  bool on_count(std::size_t open);

 private:
  std::size_t least_;
  std::size_t highest_ = 0;
};

}  // namespace quorvel::relay_server
