#include "memory.hpp"

#include <malloc.h>

#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer's allocator interface, whose header Debian's g++ 12 does not install.
extern "C" void __sanitizer_purge_allocator();
#endif

namespace quorvel::relay_server {

void return_free_memory() {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's allocator stands in for glibc's and has its own call.
  __sanitizer_purge_allocator();
#else
  malloc_trim(0);
#endif
}

bool MemoryReturn::on_count(std::size_t open) {
  if (open > highest_) {
    highest_ = open;
    return false;
  }
  if (highest_ < least_ || open * 2 > highest_) return false;
  highest_ = open;
  return true;
}

}  // namespace quorvel::relay_server
