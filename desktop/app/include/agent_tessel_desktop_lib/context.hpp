#pragma once
// The application's generated context: the panel window's fixed configuration and the
// embedded page files, checked once before the application is built.

#include <cstddef>
#include <expected>
#include <string>

#include "agent_tessel_desktop_lib/embed/page_files.hpp"
#include "quorvel/shell/web_window.hpp"

namespace agent_tessel_desktop_lib {

struct AppContext {
  quorvel::shell::WindowSettings window;
  const embed::PageFileTable* page_files = nullptr;  // static; never null once made
};

// The context over `files`; fails when the start page is not among them or does not decode
// (the window would load nothing).
std::expected<AppContext, std::string> generate_context(const embed::PageFileTable& files);

// The context is made on a thread of its own with this stack, waited for.
inline constexpr std::size_t context_stack_bytes = 8 * 1024 * 1024;

// The exit status of a start that cannot go on (the context, the application's build).
inline constexpr int fatal_exit_status = 101;

// generate_context on its 8 MiB thread; the error is the one line to print before the
// start ends with fatal_exit_status: "unable to create thread with 8MiB stack" when the
// thread cannot be made, else what failed in the context.
std::expected<AppContext, std::string> create_context(const embed::PageFileTable& files);

}  // namespace agent_tessel_desktop_lib
