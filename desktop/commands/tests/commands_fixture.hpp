#pragma once
// An initialized shell (daemon open, peer service running) and helpers to drive pairing
// from a device's side.

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "agent_tessel_desktop_lib/commands/commands.hpp"
#include "agent_tessel_desktop_lib/runtime/testing/shell_fixture.hpp"
#include "quorvel/sys/listening_sockets.hpp"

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
    ASSERT_TRUE(await(daemon().list_agents(agentd::AgentListing::cached)));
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

  static std::size_t listening_tcp_sockets() {
    return quorvel::sys::testing::listening_tcp_sockets();
  }
};

}  // namespace agent_tessel_desktop_lib::commands::testing
