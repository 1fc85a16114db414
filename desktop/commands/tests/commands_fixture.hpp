#pragma once
// An initialized shell (daemon open, peer service running) and helpers to drive pairing
// from a device's side.

#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "agent_tessel_desktop_lib/commands/commands.hpp"
#include "agent_tessel_desktop_lib/runtime/testing/shell_fixture.hpp"

namespace agent_tessel_desktop_lib::commands::testing {

using quorvel::json::Json;

class CommandsTest : public runtime::testing::ShellTest {
 protected:
  void initialize_shell() {
    initialize_now();
    ASSERT_FALSE(state().startup_error()) << state().startup_error()->message;
    ASSERT_TRUE(state().daemon());
    // Waits for the startup discovery (or does it first), so that no late event of it
    // moves the revision under a test.
    ASSERT_TRUE(await(daemon().list_agents(false)));
  }
  agentd::Daemon& daemon() { return *state().daemon(); }

  std::optional<std::string> held_session() {
    return await([](runtime::AppState& state) -> Task<std::optional<std::string>> {
      auto guard = co_await state.pair_session.lock.lock();
      if (!state.pair_session.value) co_return std::nullopt;
      co_return state.pair_session.value->session_id;
    }(state()));
  }

  // A device presenting the invitation's token through the daemon, as the pairing
  // listener and the pairing stream do.
  agentd::types::PairRequest present(const agentd::types::PairSession& session,
                                     const std::string& device_id = std::string(64, 'd')) {
    return await(daemon().submit_pair(session.token, device_id, "手机")).value();
  }

  // Listening TCP sockets this process owns (from /proc: its socket descriptors matched
  // against the kernel's table of listening sockets).
  static std::size_t listening_tcp_sockets() {
    std::set<std::string> inodes;
    if (DIR* fds = ::opendir("/proc/self/fd")) {
      while (auto* entry = ::readdir(fds)) {
        char target[128];
        const auto path = std::string("/proc/self/fd/") + entry->d_name;
        const auto n = ::readlink(path.c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        const std::string text(target, static_cast<std::size_t>(n));
        if (text.starts_with("socket:[")) inodes.insert(text.substr(8, text.size() - 9));
      }
      ::closedir(fds);
    }
    std::size_t count = 0;
    for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
      std::ifstream in(table);
      std::string line;
      std::getline(in, line);
      while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
            timeout >> inode;
        if (state == "0A" && inodes.contains(inode)) ++count;
      }
    }
    return count;
  }
};

}  // namespace agent_tessel_desktop_lib::commands::testing
