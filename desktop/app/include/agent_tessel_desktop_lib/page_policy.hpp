#pragma once
// What the page's scheme answers: the embedded files, the HTML page with its content
// security policy. Display-free.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "agent_tessel_desktop_lib/embed/page_files.hpp"
#include "quorvel/shell/web_window.hpp"

namespace agent_tessel_desktop_lib {

// The page's policy, with one 'sha256-...' source per script hash added to script-src.
// The page talks to the shell through script messages, which no connect source governs,
// so connect-src allows nothing.
std::string content_security_policy(std::span<const std::string_view> script_hashes);

// Whether `uri` is a page of the panel's own content (the scheme, host "app"): only such
// a page may post commands.
bool is_panel_page(std::string_view uri);

// The file for `path` from `table`; the HTML page carries the policy as its
// Content-Security-Policy header. Nothing for any other path.
std::optional<quorvel::shell::PageResponse> serve_page(const embed::PageFileTable& table,
                                                       std::string_view path);

}  // namespace agent_tessel_desktop_lib
