// The relay's memory over rounds of load and of silent floods. Each round registers
// --clients clients that exchange datagrams in pairs and then leave, then opens --flood
// silent TCP connections from 127.0.0.1 in one burst and, while they are held, registers
// five newcomers from 127.0.0.2 to 127.0.0.6. Prints one JSON object: the relay's idle RSS
// (the anchor) beside each round's RSS with its clients, after they left, while flooded and
// after the flood. Run by scripts/bench relay.

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <sodium.h>
#include <nlohmann/json.hpp>

#include "quorvel/relay_testing/relay_testing.hpp"

namespace {

using namespace quorvel::relay_testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace relay = quorvel::relay;

// Defaults of one run. Only the relay's path has none, so parse() insists on it.
struct Settings {
  std::filesystem::path relay_binary;
  int clients = 2000;
  int flood = 11000;
  int rounds = 3;
};

// Arguments are taken as name and value pairs, two at a time. An unknown name gives nullopt, which
// main() answers with the usage text and status 2.
std::optional<Settings> parse(int argc, char** argv) {
  Settings settings;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view name = argv[i];
    const std::string value = argv[i + 1];
    if (name == "--relay")
      settings.relay_binary = value;
    else if (name == "--clients")
      settings.clients = std::stoi(value);
    else if (name == "--flood")
      settings.flood = std::stoi(value);
    else if (name == "--rounds")
      settings.rounds = std::stoi(value);
    else
      return std::nullopt;
  }
  // Load traffic runs between neighbouring clients, so fewer than two would leave no pair to
  // exchange anything.
  if (settings.relay_binary.empty() || settings.clients < 2) return std::nullopt;
  return settings;
}

// Counts the entries of the process's /proc fd directory, one per open descriptor. The error_code
// overloads keep a vanished process from throwing: a directory that cannot be opened counts as 0.
std::size_t open_descriptors(pid_t pid) {
  std::error_code ec;
  std::size_t count = 0;
  for (std::filesystem::directory_iterator it(fmt::format("/proc/{}/fd", pid), ec), end;
       !ec && it != end; it.increment(ec)) {
    ++count;
  }
  return count;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const auto settings = parse(argc, argv);
  if (!settings) {
    std::fprintf(stderr,
                 "usage: quorvel_relay_memory --relay BIN [--clients 2000] [--flood 11000] "
                 "[--rounds 3]\n");
    return 2;
  }
  // sodium_init() returns 1 when the library is already initialised, so only a negative result is
  // a failure.
  if (sodium_init() < 0) return 1;
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  // Raising the soft limit up to the hard one needs no privilege. It comes before the relay is
  // started because a child process inherits its parent's limits.
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  // With the defaults this is 2000 + 11000 + 64 = 13064 descriptors. Checking now avoids a flood
  // that would quietly fall short halfway.
  const auto needed = static_cast<rlim_t>(settings->clients + settings->flood + 64);
  if (limit.rlim_cur < needed) {
    std::fprintf(stderr, "quorvel_relay_memory: %llu descriptors needed, %llu allowed\n",
                 static_cast<unsigned long long>(needed),
                 static_cast<unsigned long long>(limit.rlim_cur));
    return 1;
  }

  const auto folder =
      std::filesystem::temp_directory_path() / fmt::format("quorvel-relay-memory-{}", ::getpid());
  auto certificates = make_certificates(folder);
  if (!certificates) {
    std::fprintf(stderr, "%s\n", certificates.error().c_str());
    return 1;
  }
  // Port 0 lets the system pick a free port, read back through port(). The load clients share one
  // source address, so the per-source limit is raised along with the total: 2100 each for 2000
  // clients.
  auto running = RelayProcess::start(
      settings->relay_binary, folder,
      relay_arguments(*certificates, "127.0.0.1:0",
                      {"--max-clients", std::to_string(settings->clients + 100),
                       "--max-clients-per-source", std::to_string(settings->clients + 100)}));
  if (!running) {
    std::fprintf(stderr, "%s\n", running.error().c_str());
    return 1;
  }
  const auto port = running->port();
  std::this_thread::sleep_for(500ms);
  const auto idle_rss = running->status_kb("VmRSS").value_or(0);
  // Baseline for settled(): the relay counts as rid of its connections once it holds no more
  // descriptors than this.
  const auto idle_descriptors = open_descriptors(running->pid());
  // Until the relay has closed every connection and its resident size has stopped falling.
  const auto settled = [&] {
    if (!wait_until([&] { return open_descriptors(running->pid()) <= idle_descriptors; }, 60s)) {
      return false;
    }
    long last = running->status_kb("VmRSS").value_or(0);
    return wait_until(
        [&] {
          std::this_thread::sleep_for(200ms);
          const long now = running->status_kb("VmRSS").value_or(0);
          // std::exchange hands back the previous reading while storing the new one, so the wait
          // ends at the first reading that is not lower. Readings of 90000, 80000 and 80000 kB
          // give false, then true.
          return std::exchange(last, now) <= now;
        },
        10s);
  };

  nlohmann::json rounds = nlohmann::json::array();
  bool failed = false;
  for (int round = 0; round < settings->rounds; ++round) {
    nlohmann::json figures;
    // Load: every client registers, then pairs exchange 20 datagrams each way.
    {
      // The clients live in this block so that they are destroyed at its end, before settled()
      // waits for the relay to drop their connections.
      std::vector<RelayClient> clients;
      std::vector<TestIdentity> ids;
      const auto started = Clock::now();
      for (int i = 0; i < settings->clients; ++i) {
        // Identities do not repeat between rounds: with 2000 clients, round 1 starts at index
        // 2000. The identity is stored before connecting, so after a failure ids is one longer
        // than clients, but equal indices still belong together.
        ids.push_back(
            TestIdentity::from_index(static_cast<std::uint32_t>(round * settings->clients + i)));
        auto client = RelayClient::connect(port, certificates->ca_file);
        if (!client || client->register_as(ids.back()) != "") {
          failed = true;
          break;
        }
        clients.push_back(std::move(*client));
      }
      figures["registration_seconds"] = seconds_since(started);
      const std::vector<std::uint8_t> datagram(1200, 0x5A);
      std::uint64_t received = 0;
      // Pairs are (0,1), (2,3) and so on; with an odd number the last client stays connected but
      // idle.
      for (std::size_t i = 0; i + 1 < clients.size(); i += 2) {
        for (int n = 0; n < 20; ++n) {
          clients[i].send_datagram(ids[i + 1].key, datagram);
          clients[i + 1].send_datagram(ids[i].key, datagram);
        }
        for (const std::size_t at : {i, i + 1}) {
          // A frame missing after 5 seconds lowers the count without failing the run. Full
          // delivery for 2000 clients is 1000 pairs times 40, or 40000.
          for (int n = 0; n < 20; ++n) received += clients[at].read_frame(5s) ? 1 : 0;
        }
      }
      figures["datagrams_received"] = received;
      figures["rss_with_clients_kb"] = running->status_kb("VmRSS").value_or(0);
    }
    if (!settled()) failed = true;
    figures["rss_after_clients_kb"] = running->status_kb("VmRSS").value_or(0);

    // A silent flood from one address, held while newcomers from others register.
    {
      std::vector<int> flood;
      const auto started = Clock::now();
      for (int i = 0; i < settings->flood; ++i) {
        // Failed connections are skipped, so flood_connections reports how many were really held,
        // not how many were asked for.
        if (auto fd = RelayClient::connect_tcp(port)) flood.push_back(*fd);
      }
      figures["flood_connections"] = flood.size();
      figures["flood_seconds"] = seconds_since(started);
      int registered = 0;
      std::vector<RelayClient> newcomers;
      for (int i = 0; i < 5; ++i) {
        auto client =
            RelayClient::connect(port, certificates->ca_file, fmt::format("127.0.0.{}", 2 + i));
        if (!client) continue;
        // Indices from 1000000 keep the newcomers apart from the load's identities, which end at
        // 5999 with the defaults.
        if (client->register_as(TestIdentity::from_index(1000000u + static_cast<unsigned>(i))) ==
            "") {
          ++registered;
          // Kept connected until the block ends, so the flooded figure includes them.
          newcomers.push_back(std::move(*client));
        }
      }
      figures["newcomers_registered_of_5"] = registered;
      figures["rss_flooded_kb"] = running->status_kb("VmRSS").value_or(0);
      // These are plain descriptors with no owner, so they must be closed here; otherwise
      // settled() would wait for connections that never end.
      for (const int fd : flood) ::close(fd);
    }
    if (!settled()) failed = true;
    figures["rss_after_flood_kb"] = running->status_kb("VmRSS").value_or(0);
    rounds.push_back(figures);
  }

  nlohmann::json result;
  result["clients"] = settings->clients;
  result["flood"] = settings->flood;
  result["relay_rss_idle_kb"] = idle_rss;
  result["rounds"] = rounds;
  // VmHWM is the kernel's high-water mark for the process's resident size, covering its whole
  // life. It has to be read while the relay still runs.
  result["relay_rss_peak_kb"] = running->status_kb("VmHWM").value_or(0);
  const int status = running->stop();
  result["relay_exit_status"] = status;
  std::printf("%s\n", result.dump().c_str());
  std::filesystem::remove_all(folder);
  return failed || status != 0 ? 1 : 0;
}
