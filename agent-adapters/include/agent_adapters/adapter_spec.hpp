#pragma once
// The supported agent tools, where their executables are, and how they are launched.
//
// These are plain functions without state. Each reads PATH and HOME at the moment
// it is called: from the host process's environment, or from the environment given
// (tests pass one with a temporary PATH and HOME). They make blocking file-system
// calls on the calling thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/sys/child.hpp"
#include "quorvel/sys/environment.hpp"

namespace agent_adapters {

struct AdapterSpec {
  std::string id;    // agent identifier, also the executable's file name
  std::string name;  // display name
  // What find_executable found, or the bare identifier (a relative path) when nothing was.
  std::filesystem::path executable;
  std::vector<std::string> args;  // launch arguments of an agent process
  // The exact trimmed "--version" output the host's transport is known to work with;
  // absent: the tool can be listed but never started.
  std::optional<std::string> verified_version;
  bool operator==(const AdapterSpec&) const = default;
};

// "claude", "codex", "mirel" in this order, none with a verified version.
std::vector<AdapterSpec> discover_specs();
std::vector<AdapterSpec> discover_specs(const quorvel::sys::Environment& environment);

// The folders searched, in order: PATH's entries (an empty entry is the current folder),
// /opt/homebrew/bin, /usr/local/bin, /usr/bin, then with HOME set HOME/.local/bin,
// HOME/.cargo/bin and every HOME/.nvm/versions/node/<entry>/bin, entries in descending
// byte order. Nothing is de-duplicated.
std::vector<std::filesystem::path> search_folders(const quorvel::sys::Environment& environment);

// The first folder/file_name in search order that is_executable accepts.
std::optional<std::filesystem::path> find_executable(std::string_view file_name);
std::optional<std::filesystem::path> find_executable(std::string_view file_name,
                                                     const quorvel::sys::Environment& environment);

// A regular file (after following links) with at least one execute bit set.
bool is_executable(const std::filesystem::path& path);

// The spec's executable with no arguments and null standard streams (callers add both),
// in a process group of its own, killed if dropped before it was reaped. The child
// inherits the environment, except that an executable in an absolute folder gets that
// folder put first on PATH.
quorvel::sys::Command command(const AdapterSpec& spec);
quorvel::sys::Command command(const AdapterSpec& spec, quorvel::sys::Environment environment);

// SIGKILL to the process group `pid` leads; nothing without a pid. Errors are ignored.
void terminate_group(std::optional<std::uint32_t> pid);

}  // namespace agent_adapters
