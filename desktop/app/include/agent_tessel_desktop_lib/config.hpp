#pragma once
// The application's fixed configuration: identity, the panel window, the page's scheme.

#include <string_view>

namespace agent_tessel_desktop_lib::config {

inline constexpr std::string_view product_name = "Quorvel";
inline constexpr std::string_view identifier = "dev.agent-tessel.desktop";
inline constexpr std::string_view version = "0.1.0";

inline constexpr std::string_view main_window = "main";
inline constexpr int panel_width = 320;   // logical pixels
inline constexpr int panel_height = 480;  // logical pixels

// The page is served on this scheme under the host "app"; messages go to this handler.
inline constexpr std::string_view scheme = "quorvel";
inline constexpr std::string_view start_page = "quorvel://app/index.html";
inline constexpr std::string_view message_handler = "quorvel";

// The one argument that keeps the panel hidden at start (the login item passes it).
inline constexpr std::string_view background_argument = "--background";

}  // namespace agent_tessel_desktop_lib::config
