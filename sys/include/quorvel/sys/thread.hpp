#pragma once
// A thread of a chosen stack size for one piece of work, waited for by its caller.

#include <cstddef>
#include <functional>
#include <string_view>

#include "quorvel/sys/syscall.hpp"

namespace quorvel::sys {

// Runs `work` on a new thread with a stack of `stack_bytes` named `name` (the kernel keeps
// 15 bytes of it) and waits until it has ended. Fails, without running `work`, when the
// thread cannot be created with that stack.
SysResult<> run_on_thread(std::size_t stack_bytes, std::string_view name,
                          std::move_only_function<void()> work);

}  // namespace quorvel::sys
