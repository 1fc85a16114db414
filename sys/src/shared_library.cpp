/*
 * Loads a shared library with its symbols resolved at once; on failure it returns null and fills
 * `error`, which success leaves untouched.
 */
#include "quorvel/sys/shared_library.hpp"

namespace quorvel::sys {

void* open_shared_library(const char* soname, std::string& error) {
  void* library = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    const char* reason = dlerror();
    error = reason ? reason : soname;
  }
  return library;
}

}  // namespace quorvel::sys
