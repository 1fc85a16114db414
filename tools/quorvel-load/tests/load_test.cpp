#include <fstream>
#include <sstream>

#include "networked_host.hpp"

namespace quorvel::peer_testing {
namespace {

// The host process's peak resident set (VmHWM), in KiB; 0 when unreadable.
long peak_rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

class LoadTest : public NetworkedHostTest {
 protected:
  // Pairs the first `count` devices of the load tool's key folder with "view".
  void pair_load_devices(std::uint32_t count) {
    auto ids = run_program(QUORVEL_LOAD_BINARY,
                           {"--key-dir", keys_.string(), "--ids", std::to_string(count)});
    ASSERT_EQ(ids.status, 0) << ids.err;
    std::istringstream lines(ids.out);
    std::uint32_t paired = 0;
    for (std::string id; std::getline(lines, id); ++paired)
      pair_id(id, "load " + std::to_string(paired), {"view"});
    ASSERT_EQ(paired, count);
  }

  PeerRun load(std::vector<std::string> extra) {
    std::vector<std::string> args{"--key-dir",  keys_.string(), "--host",
                                  endpoint_id_, "--addr",       "127.0.0.1:" + port_};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_program(QUORVEL_LOAD_BINARY, args);
  }

  std::filesystem::path keys_ = folder_ / "load-keys";
};

TEST_F(LoadTest, ThirtyTwoConnectionsAtTheRateLimitMeetOnlyTheHostsLimits) {
  ASSERT_TRUE(start_network().contains("ok"));
  pair_load_devices(33);

  auto run =
      load({"--connections", "32", "--streams", "8", "--seconds", "5", "--method", "ListAgents"});
  const Json report = run.json();
  ASSERT_TRUE(report.is_object()) << run.out << run.err;
  std::cout << "load report: " << run.out << "\n";
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(report["errors"], Json::object()) << run.out;

  // The 33rd connection is refused before its handshake; the ninth stream and a stream
  // opened past the budget close their connections; the burst's requests past the
  // budget end their streams; once two connections have gone, the 33rd device gets in.
  const Json& refusals = report["refusals"];
  EXPECT_EQ(refusals.size(), 4u) << run.out;
  EXPECT_EQ(refusals.value("connection connection_refused: The peer refused the connection.", 0),
            1);
  EXPECT_EQ(refusals.value("close 1 stream limit", 0), 1);
  EXPECT_EQ(refusals.value("close 1 request limit", 0), 1);
  EXPECT_EQ(
      refusals.value("stream resource_limit: Invalid RPC identifier or request limit exceeded.", 0),
      8);
  EXPECT_EQ(report["streams_ended_by_close"], 8) << run.out;
  EXPECT_EQ(report["late_connection"], "admitted");

  // The thirty connections left alone spend their whole budget: 8 openings and 112
  // requests each.
  EXPECT_EQ(report["skipped"], 0);
  EXPECT_GE(report["requests"].get<int>(), 30 * 112) << run.out;

  // A generous bound (the sanitizers' shadow memory included), low enough to catch
  // memory that grows with every request.
  const long peak = peak_rss_kib(host_->pid());
  std::cout << "host peak RSS: " << peak << " KiB\n";
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, 1024 * 1024);

  // The host still serves afterwards.
  pair("after", {"view"});
  auto ping = rpc("after", "Ping");
  EXPECT_EQ(ping.out, "null") << ping.err;
}

}  // namespace
}  // namespace quorvel::peer_testing
