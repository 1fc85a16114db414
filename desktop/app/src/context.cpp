/*
 * Builds the application's context from the embedded page files, after checking that the start
 * page can be found among them. create_context() does this on a separate thread with a large stack
 * and reduces both kinds of failure, the thread's and the context's, to one line of text.
 */
#include "agent_tessel_desktop_lib/context.hpp"

#include <optional>

#include "agent_tessel_desktop_lib/config.hpp"
#include "quorvel/sys/thread.hpp"

namespace agent_tessel_desktop_lib {

std::expected<AppContext, std::string> generate_context(const embed::PageFileTable& files) {
  constexpr std::string_view start_path = "/index.html";
  // Stops the build if the configured start page and the path checked below drift apart.
  static_assert(config::start_page.ends_with(start_path));
  if (!embed::find(files, start_path)) {
    return std::unexpected(std::string("the embedded page files have no readable ") +
                           std::string(start_path));
  }
  return AppContext{{std::string(config::product_name), config::panel_width, config::panel_height,
                     std::string(config::scheme), std::string(config::start_page)},
                    &files};
}

std::expected<AppContext, std::string> create_context(const embed::PageFileTable& files) {
  // Empty until the thread has filled it, so it may be read only after `ran` has been checked.
  std::optional<std::expected<AppContext, std::string>> made;
  auto ran = quorvel::sys::run_on_thread(context_stack_bytes, "generate-context",
                                         [&] { made = generate_context(files); });
  if (!ran) return std::unexpected(std::string("unable to create thread with 8MiB stack"));
  if (!*made) {
    return std::unexpected("failed to create the generated context: " + made->error());
  }
  return std::move(**made);
}

}  // namespace agent_tessel_desktop_lib
