#pragma once
// A host and a device that reach each other only through a relay: three network
// namespaces of the test's own, each kept by a process that does nothing else. R runs
// quorvel-relay (a throw-away CA and certificate, an access key), H a quorvel-test-host
// and D the quorvel-peer runs; H and D each reach R over a veth pair, and nothing joins H
// to D until join_host_and_device() routes them through R. Needs root.

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "networked_host.hpp"
#include "quorvel/relay_testing/relay_testing.hpp"

namespace quorvel::peer_testing {

// A network namespace held by a child that waits for its SIGKILL; its loopback is up.
class NetworkNamespace {
 public:
  NetworkNamespace() {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only system calls between fork and the end: the test process has threads.
      const char ok = ::unshare(CLONE_NEWNET) == 0 ? '1' : '0';
      (void)!::write(ready[1], &ok, 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char ok = '0';
    const bool told = ::read(ready[0], &ok, 1) == 1;
    ::close(ready[0]);
    if (pid_ < 0 || !told || ok != '1')
      throw std::runtime_error("no network namespace of the test's own");
    sh("ip link set lo up");
  }
  NetworkNamespace(const NetworkNamespace&) = delete;
  NetworkNamespace& operator=(const NetworkNamespace&) = delete;
  ~NetworkNamespace() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

  pid_t pid() const { return pid_; }
  // The command prefix that runs a program inside.
  std::vector<std::string> enter() const {
    return {"/usr/bin/nsenter", fmt::format("--net=/proc/{}/ns/net", pid_), "--"};
  }
  // Runs a shell command inside; its exit status.
  int run(const std::string& command) const {
    const auto line = fmt::format(
        "/usr/bin/nsenter --net=/proc/{}/ns/net -- sh -c '{}' >/dev/null 2>&1", pid_, command);
    const int status = std::system(line.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // The same, throwing when it fails, so that no case runs on a network other than the
  // one it describes.
  void sh(const std::string& command) const {
    if (run(command) != 0) throw std::runtime_error("failed: " + command);
  }

 private:
  pid_t pid_ = -1;
};

// The addresses of the three namespaces: R's relay address is on its loopback, reached
// from H and D by a host route over their veth link.
inline constexpr const char* kRelayAddress = "10.77.0.1";
inline constexpr const char* kHostAddress = "10.77.1.2";
inline constexpr const char* kDeviceAddress = "10.77.2.2";
inline constexpr const char* kAccessKey = "relay-access-key-5521";

class RelayNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces of its own";
    relay_ns_ = std::make_unique<NetworkNamespace>();
    host_ns_ = std::make_unique<NetworkNamespace>();
    device_ns_ = std::make_unique<NetworkNamespace>();
    relay_ns_->sh(
        fmt::format("sysctl -qw net.ipv4.ip_forward=0 && ip addr add {}/32 dev lo", kRelayAddress));
    link(*host_ns_, "h", "10.77.1.1", kHostAddress);
    link(*device_ns_, "d", "10.77.2.1", kDeviceAddress);
    host_ns_->sh(fmt::format("ip route add {} via 10.77.1.1", kRelayAddress));
    device_ns_->sh(fmt::format("ip route add {} via 10.77.2.1", kRelayAddress));

    std::filesystem::create_directories(bin_);
    std::filesystem::create_directories(folder_ / "home");
    std::filesystem::create_directories(folder_ / "work");
    quorvel::sys::testing::write_fake_tool(bin_, "codex", "codex-cli 0.165.0");
    auto certificates =
        relay_testing::make_certificates(folder_ / "certs", {fmt::format("IP:{}", kRelayAddress)});
    ASSERT_TRUE(certificates) << certificates.error();
    certificates_ = *certificates;
    std::ofstream(folder_ / "access-keys") << kAccessKey << "\n";
    std::ofstream(relay_key_file()) << kAccessKey << "\n";
  }
  void TearDown() override {
    host_.reset();
    if (relay_) {
      // The relay must leave cleanly on SIGTERM (LeakSanitizer included).
      EXPECT_EQ(relay_->stop(), 0) << relay_->output();
    }
  }

  // A veth pair from R to `other`: `near` on R's end, `far` on the other's.
  void link(const NetworkNamespace& other, const std::string& name, const std::string& near,
            const std::string& far) {
    relay_ns_->sh(fmt::format(
        "ip link add r{0} type veth peer name {0}r netns {1} && ip addr add {2}/24 dev r{0} "
        "&& ip link set r{0} up",
        name, other.pid(), near));
    other.sh(fmt::format(
        "sysctl -qw net.ipv6.conf.{0}r.disable_ipv6=1 && ip addr add {1}/24 dev {0}r && "
        "ip link set {0}r up",
        name, far));
    // A link still coming up (its carrier a moment later, an IPv6 link-local address after
    // that) would be a network change for a host started on it, whose relay link would then
    // be made again while a device dials. Without IPv6 the carrier is the last step.
    EXPECT_TRUE(quorvel::sys::testing::eventually(
        [&] {
          return relay_ns_->run(fmt::format("ip link show r{} | grep -q \"state UP\"", name)) ==
                     0 &&
                 other.run(fmt::format("ip link show {}r | grep -q \"state UP\"", name)) == 0;
        },
        std::chrono::seconds(10)))
        << "the link to " << far << " has no carrier";
  }

  // Routes H and D to each other through R.
  void join_host_and_device() {
    relay_ns_->sh("sysctl -qw net.ipv4.ip_forward=1");
    host_ns_->sh("ip route add 10.77.2.0/24 via 10.77.1.1");
    device_ns_->sh("ip route add 10.77.1.0/24 via 10.77.2.1");
  }

  // Starts quorvel-relay in R with the access key (again on the same port after a stop).
  void start_relay() {
    std::vector<std::string> args = relay_ns_->enter();
    args.erase(args.begin());
    args.push_back(QUORVEL_RELAY_BINARY);
    std::ranges::move(relay_testing::relay_arguments(
                          certificates_, fmt::format("{}:{}", kRelayAddress, relay_port_),
                          {"--access-key-file", (folder_ / "access-keys").string()}),
                      std::back_inserter(args));
    auto started = relay_testing::RelayProcess::start("/usr/bin/nsenter", folder_, std::move(args));
    ASSERT_TRUE(started) << started.error();
    relay_.emplace(std::move(*started));
    relay_port_ = relay_->port();
  }
  std::string relay_url() const {
    return fmt::format("https://{}:{}/", kRelayAddress, relay_port_);
  }

  // A test host in H that checks relays against the throw-away CA.
  void open_host() {
    host_ = std::make_unique<quorvel::test_host::TestHostProcess>(
        runtime_.executor(), QUORVEL_TEST_HOST_BINARY, folder_ / "data",
        quorvel::sys::testing::fake_environment(bin_, folder_ / "home"),
        quorvel::test_host::HostStderr::capture,
        std::vector<std::string>{"--relay-ca", certificates_.ca_file.string()}, host_ns_->enter());
    ASSERT_TRUE(host_->started());
  }

  // start_network with the relay and `key` as its access key (none: no key); the answer,
  // its endpoint id and UDP port kept.
  Json start_network(std::optional<std::string> key = kAccessKey) {
    Json args = {{"keyFile", (folder_ / "host.key").string()}, {"relayUrl", relay_url()}};
    if (key) args["relayAccessKey"] = *key;
    auto answer = host_->call("start_network", args);
    read_network_answer(answer, endpoint_id_, port_);
    return answer;
  }
  std::string host_address() const { return std::string(kHostAddress) + ":" + port_; }

  // Whether the host's endpoint lists the relay in its current address within `limit`
  // (`listed` true) or has left it out (false).
  bool host_lists_relay(bool listed, std::chrono::milliseconds limit) {
    return quorvel::sys::testing::eventually(
        [&] {
          auto answer = host_->call("network_address");
          const auto& urls = answer["ok"]["relayUrls"];
          return urls.is_array() &&
                 (std::find(urls.begin(), urls.end(), Json(relay_url())) != urls.end()) == listed;
        },
        limit);
  }

  // The pairing invitation as the shell makes it: the window's, with the network member.
  std::string invitation() {
    auto session = host_->call("start_pairing");
    EXPECT_TRUE(session.contains("ok")) << session.dump();
    if (!session.contains("ok")) return {};
    auto parsed = quorvel::json::parse_strict(session["ok"]["qr_payload"].get<std::string>());
    Json invitation = parsed ? *parsed : Json::object();
    invitation["network"] = {{"direct_addresses", {host_address()}},
                             {"relay_access_key", kAccessKey},
                             {"relay_url", relay_url()}};
    return quorvel::json::dump_compact(invitation);
  }

  std::filesystem::path device_key(const std::string& device) const {
    return folder_ / (device + ".key");
  }
  std::string device_id(const std::string& device) const {
    return run_program(QUORVEL_PEER_BINARY, {"--key", device_key(device).string(), "id"}).out;
  }

  // quorvel-peer in D as `device` with `global` options before the subcommand.
  std::vector<std::string> device_command(const std::string& device,
                                          std::vector<std::string> global,
                                          std::vector<std::string> subcommand) const {
    auto args = device_ns_->enter();
    args.erase(args.begin());
    args.insert(args.end(), {QUORVEL_PEER_BINARY, "--key", device_key(device).string(),
                             "--relay-ca", certificates_.ca_file.string()});
    args.insert(args.end(), global.begin(), global.end());
    args.insert(args.end(), subcommand.begin(), subcommand.end());
    return args;
  }
  // The global options that dial the host through the relay, or also directly.
  std::vector<std::string> dial_host() const {
    return {"--host",  endpoint_id_, "--addr",           host_address(),
            "--relay", relay_url(),  "--relay-key-file", relay_key_file().string()};
  }
  // The devices' copy of the relay's access key.
  std::filesystem::path relay_key_file() const { return folder_ / "device-relay.key"; }
  PeerRun device(const std::string& device, std::vector<std::string> global,
                 std::vector<std::string> subcommand, const std::string& input = {}) const {
    return run_program("/usr/bin/nsenter",
                       device_command(device, std::move(global), std::move(subcommand)), input);
  }
  std::unique_ptr<BackgroundRun> device_in_background(const std::string& device,
                                                      std::vector<std::string> global,
                                                      std::vector<std::string> subcommand) const {
    return std::make_unique<BackgroundRun>(
        "/usr/bin/nsenter", device_command(device, std::move(global), std::move(subcommand)));
  }

  // The host's record of `device` in its snapshot (null when it has none).
  Json device_record(const std::string& device) {
    auto snapshot = host_->call("get_snapshot");
    const auto id = device_id(device);
    for (const auto& record : snapshot["ok"]["devices"]) {
      if (record["device_id"] == id) return record;
    }
    return Json();
  }

  std::unique_ptr<NetworkNamespace> relay_ns_;
  std::unique_ptr<NetworkNamespace> host_ns_;
  std::unique_ptr<NetworkNamespace> device_ns_;
  quorvel::sys::testing::TempFolder temp_;
  std::filesystem::path folder_ = temp_.path();
  std::filesystem::path bin_ = folder_ / "bin";
  relay_testing::TestCertificates certificates_;
  std::optional<relay_testing::RelayProcess> relay_;
  std::uint16_t relay_port_ = 0;
  quorvel::rt::Runtime runtime_{1, 1};
  std::unique_ptr<quorvel::test_host::TestHostProcess> host_;
  std::string endpoint_id_;
  std::string port_;
};

}  // namespace quorvel::peer_testing
