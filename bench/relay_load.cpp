// The relay under load: many registered clients, pairs streaming datagrams both ways, one
// client that stops reading while another floods it, and the relay killed and started
// again under load with every client registering anew. Prints the figures as one JSON
// object. Run by scripts/bench relay.

#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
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

// The default rate of 65,536 bytes per second makes about 55 datagrams of 1200 bytes each way. The
// first 2 * pairs clients stream, the others only keep their connections alive.
struct Settings {
  std::filesystem::path relay_binary;
  int clients = 1000;
  int pairs = 100;
  int seconds = 30;
  std::uint64_t pair_rate = 64 * 1024;  // bytes per second each way
  std::size_t datagram = 1200;
  int workers = 8;
};

// Joins the workers to main: main sets the flags and the workers report through the counters. The
// port and the certificate path are plain fields because they are set before the first worker
// starts and only read afterwards.
struct Shared {
  std::atomic<bool> stop{false};
  // Clients connected at this moment; it falls when a connection is lost. `registrations` only
  // grows, which lets main tell new registrations from old ones after the restart.
  std::atomic<int> registered{0};
  std::atomic<std::uint64_t> registrations{0};
  std::atomic<std::uint64_t> sent{0};
  std::atomic<std::uint64_t> received{0};
  std::atomic<std::uint64_t> received_bytes{0};
  std::atomic<bool> measuring{false};
  // Streams start once every client registered, so the handshakes are timed on their own.
  std::atomic<bool> streaming{false};
  std::mutex latency_mutex;
  // Guarded by latency_mutex. Workers add their samples only as they end, so it is complete once
  // they are joined.
  std::vector<double> latency_ms;  // while measuring
  std::uint16_t port = 0;
  std::filesystem::path ca_file;
};

// A steady clock suits the stamps because sender and receiver are threads of this one process, and
// a change of the wall clock cannot distort the latencies.
std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// One client of a worker: its identity, its connection while it has one, its stream.
struct LoadClient {
  TestIdentity me;
  TestIdentity partner;
  bool streams = false;
  std::optional<RelayClient> connection;
  // Starts at the clock's epoch, so the first attempt is not held back.
  Clock::time_point retry_at{};
  Clock::time_point last_sent{};
  // Bytes the client may still send; see per_tick in run_worker.
  double credit = 0;
};

// A worker thread serves its share of the clients over poll: registering them (again
// after any loss), streaming the pairs' datagrams every 10 ms and reading what arrives.
// Few threads for many clients, so the load client does not starve the relay it measures.
void run_worker(Shared& shared, const Settings& settings, int first, int count) {
  // Sized once and never resized, so the pointers kept in polled_clients stay valid.
  std::vector<LoadClient> clients(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const int index = first + i;
    auto& client = clients[static_cast<std::size_t>(i)];
    client.me = TestIdentity::from_index(static_cast<std::uint32_t>(index));
    // Flipping the lowest bit pairs 0 with 1, 2 with 3 and so on. Partners may belong to different
    // workers: with 125 clients each, 124 is in the first and 125 in the second. That does not
    // matter, as they meet only through the relay.
    client.partner = TestIdentity::from_index(static_cast<std::uint32_t>(index ^ 1));
    client.streams = index < 2 * settings.pairs;
  }
  // Kept local so that receiving a datagram takes no lock; merged into the shared list at the end.
  std::vector<double> latencies;
  // The first eight bytes are overwritten with the send time before each send, so a datagram must
  // hold at least that many.
  std::vector<std::uint8_t> datagram(settings.datagram, 0x5A);
  constexpr auto kTick = 10ms;
  // At the defaults a tick earns 655.36 bytes. One tick is too little for a datagram of 1200;
  // after two the credit is 1310.72, one is sent and 110.72 is carried over.
  const double per_tick =
      static_cast<double>(settings.pair_rate) * std::chrono::duration<double>(kTick).count();
  // Call this only for a client that has a connection. A connection is stored exactly when
  // `registered` is raised, so lowering it here keeps the two in step.
  const auto lose = [&](LoadClient& client) {
    client.connection.reset();
    // Spread out, so a restarted relay does not meet every client at once.
    client.retry_at = Clock::now() + std::chrono::milliseconds(100 + randombytes_uniform(500));
    --shared.registered;
  };
  auto next_tick = Clock::now();
  std::vector<pollfd> polled;
  std::vector<LoadClient*> polled_clients;
  while (!shared.stop) {
    for (auto& client : clients) {
      if (client.connection || Clock::now() < client.retry_at) continue;
      auto connection = RelayClient::connect(shared.port, shared.ca_file);
      if (connection && connection->register_as(client.me) == "") {
        // Stored only after registering, so a client with a connection is a registered one
        // everywhere below.
        client.connection.emplace(std::move(*connection));
        client.last_sent = Clock::now();
        client.credit = 0;
        ++shared.registered;
        ++shared.registrations;
      } else {
        client.retry_at = Clock::now() + std::chrono::milliseconds(100 + randombytes_uniform(500));
      }
    }
    const auto now = Clock::now();
    if (now >= next_tick) {
      // A worker that falls behind does not make up the missed ticks; it goes on from the present.
      // Credit is earned per tick, not per elapsed time, so an overloaded worker sends less than
      // the set rate instead of bursting.
      next_tick = std::max(next_tick + kTick, now);
      for (auto& client : clients) {
        if (!client.connection) continue;
        if (client.streams && shared.streaming) {
          client.credit += per_tick;
          // Sends as many whole datagrams as the credit covers and leaves the rest for later
          // ticks.
          while (client.connection && client.credit >= static_cast<double>(datagram.size())) {
            client.credit -= static_cast<double>(datagram.size());
            const std::int64_t stamp = now_ns();
            std::memcpy(datagram.data(), &stamp, sizeof stamp);
            if (!client.connection->send_datagram(client.partner.key, datagram)) {
              lose(client);
              break;
            }
            ++shared.sent;
            client.last_sent = now;
          }
        } else if (now - client.last_sent >= relay::kKeepAliveInterval) {
          // For clients that are not streaming, or not yet. Datagrams need no keep-alive beside
          // them, since streaming clients do not come through this branch.
          if (!client.connection->send_plain(relay::encode_keep_alive())) {
            lose(client);
            continue;
          }
          client.last_sent = now;
        }
      }
    }
    // Built anew in each round because connections come and go. The two lists are filled together,
    // so an index means the same client in both.
    polled.clear();
    polled_clients.clear();
    for (auto& client : clients) {
      if (!client.connection) continue;
      polled.push_back({client.connection->fd(), POLLIN, 0});
      polled_clients.push_back(&client);
    }
    // The wait ends at the next tick, so sending stays on time when nothing arrives. Clamping to
    // zero matters when the tick is already due: poll takes a negative timeout as waiting without
    // end.
    const auto wait =
        std::chrono::duration_cast<std::chrono::milliseconds>(next_tick - Clock::now());
    ::poll(polled.data(), polled.size(), static_cast<int>(std::max<long>(0, wait.count())));
    for (std::size_t i = 0; i < polled.size(); ++i) {
      if (!(polled[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      auto& client = *polled_clients[i];
      // One wake-up may stand for several frames, so this reads until none is ready.
      while (auto frame = client.connection->read_frame(0ms)) {
        if (frame->type != relay::FrameType::recv_datagram) continue;
        ++shared.received;
        // The payload begins with a key of kKeyBytes, and the datagram follows. Only the datagram
        // is counted, and the send time is read from the same offset.
        shared.received_bytes += frame->payload.size() - relay::kKeyBytes;
        std::int64_t stamp;
        std::memcpy(&stamp, frame->payload.data() + relay::kKeyBytes, sizeof stamp);
        if (shared.measuring) latencies.push_back(static_cast<double>(now_ns() - stamp) / 1e6);
      }
      // Checked after reading, so frames that arrived before the close are still counted.
      if (client.connection->closed()) lose(client);
    }
  }
  // main joins the workers before it reads the list, so every worker's samples are in it by then.
  std::lock_guard lock(shared.latency_mutex);
  shared.latency_ms.insert(shared.latency_ms.end(), latencies.begin(), latencies.end());
}

// Takes the arguments as pairs of a name and a value. An unknown name, a lacking relay binary or
// too many pairs gives nullopt, and main prints the usage text.
std::optional<Settings> parse(int argc, char** argv) {
  Settings settings;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view name = argv[i];
    const std::string value = argv[i + 1];
    if (name == "--relay")
      settings.relay_binary = value;
    else if (name == "--clients")
      settings.clients = std::stoi(value);
    else if (name == "--pairs")
      settings.pairs = std::stoi(value);
    else if (name == "--seconds")
      settings.seconds = std::stoi(value);
    else if (name == "--pair-rate")
      settings.pair_rate = std::stoull(value);
    else
      return std::nullopt;
  }
  // A pair needs two clients of its own, so 100 pairs need at least 200 clients.
  if (settings.relay_binary.empty() || settings.pairs * 2 > settings.clients) return std::nullopt;
  return settings;
}

// Expects p from 0 to 1 and gives 0 for an empty list. The index is rounded down: 1000 samples at
// 0.99 give index 989. Reorders `values` but keeps its contents, so repeated calls on the same
// list work.
double percentile(std::vector<double>& values, double p) {
  if (values.empty()) return 0;
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(at), values.end());
  return values[at];
}

// User and system time of a process so far, from /proc/PID/stat.
double cpu_seconds(pid_t pid) {
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The process name stands in parentheses and may itself hold spaces or parentheses, so the
  // fields are counted from the last closing one.
  const auto after_name = text.rfind(')');
  if (after_name == std::string::npos) return 0;
  std::istringstream fields(text.substr(after_name + 2));
  std::string field;
  double ticks = 0;
  // Skipping the parenthesis and the space leaves field 3 first, in the numbering of the proc
  // manual. Fields 14 and 15 are user and system time in clock ticks; at 100 ticks per second, 250
  // ticks are 2.5 s.
  for (int i = 3; fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
    if (i == 15) break;
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double load_average() {
  double load[1] = {0};
  ::getloadavg(load, 1);
  return load[0];
}

}  // namespace

int main(int argc, char** argv) {
  const auto settings = parse(argc, argv);
  if (!settings) {
    std::fputs(
        "usage: quorvel_relay_load --relay BIN [--clients 1000] [--pairs 100] "
        "[--seconds 30] [--pair-rate BYTES_PER_S] [--workers 8]\n",
        stderr);
    return 2;
  }
  // Must precede any other use of libsodium. It returns 1 when the library is already set up, so
  // only negative values are failures.
  if (sodium_init() < 0) return 1;
  // Every client holds a socket, and 1000 of them come close to the common soft limit of 1024.
  // Raising it before the relay starts matters too, since child processes inherit it.
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  const auto folder =
      std::filesystem::temp_directory_path() / fmt::format("quorvel-relay-load-{}", ::getpid());
  auto certificates = make_certificates(folder);
  if (!certificates) {
    std::fprintf(stderr, "%s\n", certificates.error().c_str());
    return 1;
  }
  // Port 0 lets the system choose a free port for the first start; the restart passes the port
  // that was chosen. The 16 extra places leave room for the stalled client and the flooder.
  const auto relay_args = [&](std::uint16_t port) {
    return std::vector<std::string>{
        "--cert", certificates->cert_file.string(), "--key", certificates->key_file.string(),
        "--listen", fmt::format("127.0.0.1:{}", port), "--max-clients",
        std::to_string(settings->clients + 16),
        // every client comes from 127.0.0.1
        "--max-clients-per-source", std::to_string(settings->clients + 16)};
  };
  auto relay = RelayProcess::start(settings->relay_binary, folder, relay_args(0));
  if (!relay) {
    std::fprintf(stderr, "%s\n", relay.error().c_str());
    return 1;
  }
  // Optional, so that the relay can be removed and replaced by the restarted one further down.
  std::optional<RelayProcess> running(std::move(*relay));

  Shared shared;
  shared.port = running->port();
  shared.ca_file = certificates->ca_file;
  nlohmann::ordered_json result;
  result["clients"] = settings->clients;
  result["streaming_pairs"] = settings->pairs;
  result["pair_rate_bytes_per_s_each_way"] = settings->pair_rate;

  // Read before any client connects, as the baseline for the memory figures.
  const auto idle_rss = running->status_kb("VmRSS").value_or(0);
  const auto started = Clock::now();
  std::vector<std::thread> threads;
  // Rounded up so that no client is left over: 1001 clients on 8 workers make 126 each, and the
  // last worker takes the remaining 119.
  const int per_worker = (settings->clients + settings->workers - 1) / settings->workers;
  for (int first = 0; first < settings->clients; first += per_worker) {
    const int count = std::min(per_worker, settings->clients - first);
    // `first` and `count` are copied because they change or end with the loop round, while the
    // thread runs on.
    threads.emplace_back([&, first, count] { run_worker(shared, *settings, first, count); });
  }
  // Running out of time does not stop the run; it is recorded and makes the exit status 1 at the
  // end.
  const bool all_registered =
      wait_until([&] { return shared.registered == settings->clients; }, 120s);
  result["all_registered"] = all_registered;
  result["registration_seconds"] = std::chrono::duration<double>(Clock::now() - started).count();

  // A client that stops reading while another floods it.
  const auto flooder_id = TestIdentity::from_index(1u << 30);
  // Indexes from 2^30 up keep these two identities apart from those of the load clients, which
  // count from zero.
  const auto stalled_id = TestIdentity::from_index((1u << 30) + 1);
  auto stalled = RelayClient::connect(shared.port, shared.ca_file);
  auto flooder = RelayClient::connect(shared.port, shared.ca_file);
  const bool stall_ready = stalled && flooder && stalled->register_as(stalled_id) == "" &&
                           flooder->register_as(flooder_id) == "";
  // If either client could not register, this starts as false and the flood thread ends without
  // touching `flooder`.
  std::atomic<bool> flooding{stall_ready};
  std::thread flood([&] {
    const std::vector<std::uint8_t> big(60000, 0xF1);
    // Ends when main clears the flag or when a send fails. Nothing reads from `stalled`, so what
    // the relay sends it has to pile up.
    while (flooding && flooder->send_datagram(stalled_id.key, big)) {
    }
  });

  // First half: steady streaming, the stalled client dropped along the way.
  shared.streaming = true;
  std::this_thread::sleep_for(2s);  // let the streams settle before measuring
  shared.measuring = true;
  const auto cpu_before = cpu_seconds(running->pid());
  // Whole seconds, rounded down: 31 gives 15.
  const auto half = std::chrono::seconds(settings->seconds / 2);
  const auto measure_started = Clock::now();
  const std::uint64_t bytes_before = shared.received_bytes;
  long rss_min = 1L << 40, rss_max = 0;
  std::string stalled_hex;
  // Spelled as two lowercase hex digits per byte, to be searched for in the relay's output below.
  for (const auto byte : stalled_id.key) stalled_hex += fmt::format("{:02x}", byte);
  std::optional<double> stalled_dropped_after;
  // Samples memory once a second, so the loop may run up to about a second past `half`. The rates
  // are therefore divided by the time really taken, not by `half`.
  while (Clock::now() - measure_started < half) {
    std::this_thread::sleep_for(1s);
    const auto rss = running->status_kb("VmRSS").value_or(0);
    rss_min = std::min(rss_min, rss);
    rss_max = std::max(rss_max, rss);
    if (!stalled_dropped_after &&
        running->output().find("client " + stalled_hex + " closed") != std::string::npos) {
      // Counted from the start of measuring, while the flood began over two seconds earlier, and
      // only as fine as the one-second steps. A drop before measuring began shows up as about one
      // second.
      stalled_dropped_after = std::chrono::duration<double>(Clock::now() - measure_started).count();
    }
  }
  const double measured = std::chrono::duration<double>(Clock::now() - measure_started).count();
  const double relay_cpu = cpu_seconds(running->pid()) - cpu_before;
  // Cleared before the join, which would otherwise wait until a send fails.
  flooding = false;
  flood.join();
  shared.measuring = false;
  { std::lock_guard lock(shared.latency_mutex); }
  const auto streamed = shared.received_bytes - bytes_before;
  result["streamed_mib_per_s_total"] = static_cast<double>(streamed) / measured / (1024 * 1024);
  // Processor seconds per second of real time: 15 s of work in 10 s is 1.5 cores.
  result["relay_cpu_cores_busy"] = relay_cpu / measured;
  result["machine_load_average"] = load_average();
  result["relay_rss_kb"] = {{"idle", idle_rss},
                            {"streaming_min", rss_min},
                            {"streaming_max", rss_max},
                            {"peak", running->status_kb("VmHWM").value_or(0)}};
  result["stalled_client_dropped_after_s"] =
      stalled_dropped_after ? nlohmann::json(*stalled_dropped_after) : nlohmann::json(nullptr);

  // Second half: the relay killed under load and started again on the same port.
  const auto output_before = running->output();
  running->kill_now();
  running.reset();
  const auto killed_at = Clock::now();
  const auto registrations_before = shared.registrations.load();
  // The same port is needed because the workers go on dialling shared.port, which is not changed.
  auto again = RelayProcess::start(settings->relay_binary, folder, relay_args(shared.port));
  if (!again) {
    std::fprintf(stderr, "%s\n", again.error().c_str());
    shared.stop = true;
    // The workers must be joined before returning, since destroying a thread that is still
    // joinable ends the program.
    for (auto& thread : threads) thread.join();
    return 1;
  }
  running.emplace(std::move(*again));
  // Both conditions are needed. Just after the kill `registered` may still show the full number,
  // as the workers have not yet noticed the loss; the growth of `registrations` shows that new
  // ones were made. The first condition in turn shows that all clients are connected now.
  const bool all_back = wait_until(
      [&] {
        return shared.registrations - registrations_before >=
                   static_cast<std::uint64_t>(settings->clients) &&
               shared.registered == settings->clients;
      },
      120s);
  result["after_restart"] = {
      {"all_registered_again", all_back},
      {"seconds", std::chrono::duration<double>(Clock::now() - killed_at).count()}};
  // Keeps the load on the new relay for another half, so the count below shows whether the clients
  // stayed registered.
  std::this_thread::sleep_for(half);
  result["after_restart"]["registered"] = shared.registered.load();

  shared.stop = true;
  // Has to come before the list is taken, because workers hand over their samples as they end.
  for (auto& thread : threads) thread.join();
  std::vector<double> latencies;
  {
    std::lock_guard lock(shared.latency_mutex);
    latencies = std::move(shared.latency_ms);
  }
  result["latency_ms_first_half"] = {{"samples", latencies.size()},
                                     {"p50", percentile(latencies, 0.5)},
                                     {"p99", percentile(latencies, 0.99)},
                                     {"max", percentile(latencies, 1.0)}};
  result["datagrams"] = {{"sent", shared.sent.load()}, {"received", shared.received.load()}};
  // The workers have ended by now, so the relay is asked to stop without load, and its exit status
  // becomes part of the result.
  const int stop_status = running->stop();
  result["relay_exit_status"] = stop_status;
  std::filesystem::remove_all(folder);
  std::printf("%s\n", result.dump(2).c_str());
  // Success needs the first registration, the return after the restart and the drop of the stalled
  // client. Throughput and latency are reported without a limit.
  return all_registered && all_back && stalled_dropped_after ? 0 : 1;
}
