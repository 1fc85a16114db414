#pragma once
// Shared libraries opened when a path first needs them rather than at start: a host that
// never reaches the secret store or an international domain name never maps those
// libraries, nor the ones they pull in.

#include <dlfcn.h>

#include <string>

namespace quorvel::sys {

// Opens the library named by `soname` for the rest of the process: libraries such as GLib
// register types and threads on load and cannot be unloaded safely. nullptr, with the
// loader's reason in `error`, when it cannot be opened.
void* open_shared_library(const char* soname, std::string& error);

// Sets `function` to the library's symbol `name`; false, leaving it null, when it is missing.
template <class Function>
bool resolve_symbol(void* library, const char* name, Function*& function) {
  function = reinterpret_cast<Function*>(dlsym(library, name));
  return function != nullptr;
}

}  // namespace quorvel::sys
