// The host's UDP sockets destroyed under a live connection (ss -K, as an administrator or
// a network change may do it): the host binds them again on the same port and the
// device's RPC stream carries on.

#include <chrono>
#include <cstdlib>

#include "networked_host.hpp"

namespace quorvel::peer_testing {
namespace {

using namespace std::chrono_literals;

constexpr auto kLineLimit = 20s;

class HostSocketRebindingTest : public NetworkedHostTest {
 protected:
  // Kills every UDP socket of the host's port, IPv4 and IPv6.
  void kill_host_sockets() {
    const std::string command = "ss -K -u -n -a 'sport = :" + port_ + "' >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
};

TEST_F(HostSocketRebindingTest, AHeldRpcStreamIsAnsweredAfterEachKillOfTheHostsSockets) {
  ASSERT_TRUE(start_network().contains("ok"));
  pair("phone", {"view"});
  auto held = start_peer("phone", {"hold"});
  auto opening = held->read_line(kLineLimit);
  ASSERT_TRUE(opening && opening->contains("opened")) << (opening ? opening->dump() : "no line");

  const Json answered = {{"answered", {{"rpcId", "1"}, {"body", "null"}}}};
  held->send_line("Ping");
  EXPECT_EQ(held->read_line(kLineLimit), answered);

  for (int round = 2; round <= 3; ++round) {
    SCOPED_TRACE(round);
    kill_host_sockets();
    held->send_line("Ping");
    auto line = held->read_line(kLineLimit);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(*line, Json({{"answered", {{"rpcId", std::to_string(round)}, {"body", "null"}}}}))
        << line->dump();
  }
  // And the host is still there for new connections on its port.
  auto ping = rpc("phone", "Ping");
  EXPECT_EQ(ping.status, 0) << ping.out << ping.err;
  EXPECT_EQ(ping.out, "null");

  held->close_input();
  auto closed = held->read_line(kLineLimit);
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ((*closed)["closed"]["reason"], "done") << closed->dump();
}

}  // namespace
}  // namespace quorvel::peer_testing
