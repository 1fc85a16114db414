#pragma once
// Small fake agent tools in a temporary bin folder, and an environment whose PATH
// and HOME point at them.

#include <filesystem>
#include <fstream>
#include <string>

#include "quorvel/sys/environment.hpp"
#include "quorvel/sys/testing.hpp"

namespace quorvel::sys::testing {

// A tool that answers "--version" with `version` (counting each probe in
// <bin>/<id>.probes) and otherwise runs `agent_body` as the agent.
inline void write_fake_tool(const std::filesystem::path& bin, const std::string& id,
                            const std::string& version,
                            const std::string& agent_body = "exec cat\n") {
  write_script(bin / id, "if [ \"$1\" = --version ]; then\n  echo x >> \"" +
                             (bin / (id + ".probes")).string() + "\"\n  echo '" + version +
                             "'\n  exit 0\nfi\n" + agent_body);
}

inline int probe_count(const std::filesystem::path& bin, const std::string& id) {
  std::ifstream in(bin / (id + ".probes"));
  int lines = 0;
  for (std::string line; std::getline(in, line);) ++lines;
  return lines;
}

// PATH: the fake bin folder first, then the system folders the scripts need.
inline quorvel::sys::Environment fake_environment(const std::filesystem::path& bin,
                                                  const std::filesystem::path& home) {
  quorvel::sys::Environment environment;
  environment.set("PATH", bin.string() + ":/usr/bin:/bin");
  environment.set("HOME", home.string());
  return environment;
}

}  // namespace quorvel::sys::testing
