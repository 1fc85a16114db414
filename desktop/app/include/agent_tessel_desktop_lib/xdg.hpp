#pragma once
// The user's base folders as the XDG variables name them.

#include <filesystem>
#include <optional>

namespace agent_tessel_desktop_lib {

// $`variable` when it holds an absolute path, else $HOME/`home_relative`; nothing without
// either.
std::optional<std::filesystem::path> xdg_folder(const char* variable, const char* home_relative);

}  // namespace agent_tessel_desktop_lib
