// The relay under load: many registered clients, pairs streaming datagrams both ways, one
// client that stops reading while another floods it, and the relay killed and started
// again under load with every client registering anew. Prints the figures as one JSON
// object. Run by scripts/bench relay.

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <mutex>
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

struct Settings {
  std::filesystem::path relay_binary;
  int clients = 1000;
  int pairs = 100;
  int seconds = 30;
  std::uint64_t pair_rate = 256 * 1024;  // bytes per second each way
  std::size_t datagram = 1200;
};

struct Shared {
  std::atomic<bool> stop{false};
  std::atomic<int> registered{0};
  std::atomic<std::uint64_t> registrations{0};
  std::atomic<std::uint64_t> sent{0};
  std::atomic<std::uint64_t> received{0};
  std::atomic<std::uint64_t> received_bytes{0};
  std::atomic<bool> measuring{false};
  std::mutex latency_mutex;
  std::vector<double> latency_ms;  // while measuring
  std::uint16_t port = 0;
  std::filesystem::path ca_file;
};

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// One client: registers (again after any loss), then streams to its partner or idles.
void run_client(Shared& shared, const Settings& settings, int index) {
  const auto me = TestIdentity::from_index(static_cast<std::uint32_t>(index));
  const bool streams = index < 2 * settings.pairs;
  const auto partner = TestIdentity::from_index(static_cast<std::uint32_t>(index ^ 1));
  std::vector<double> latencies;
  std::vector<std::uint8_t> datagram(settings.datagram, 0x5A);
  const auto interval = 10ms;
  const double per_tick =
      static_cast<double>(settings.pair_rate) * std::chrono::duration<double>(interval).count();
  while (!shared.stop) {
    auto client = RelayClient::connect(shared.port, shared.ca_file);
    if (!client) {
      std::this_thread::sleep_for(200ms);
      continue;
    }
    const auto verdict = client->register_as(me);
    if (!verdict || !verdict->empty()) {
      std::this_thread::sleep_for(200ms);
      continue;
    }
    ++shared.registered;
    ++shared.registrations;
    auto last_sent = Clock::now();
    double credit = 0;
    auto next_tick = Clock::now();
    bool alive = true;
    while (alive && !shared.stop) {
      if (streams) {
        const auto now = Clock::now();
        if (now >= next_tick) {
          next_tick += interval;
          credit += per_tick;
          while (credit >= static_cast<double>(datagram.size())) {
            credit -= static_cast<double>(datagram.size());
            const std::int64_t stamp = now_ns();
            std::memcpy(datagram.data(), &stamp, sizeof stamp);
            if (!client->send_datagram(partner.key, datagram)) {
              alive = false;
              break;
            }
            ++shared.sent;
            last_sent = Clock::now();
          }
        }
        while (alive) {
          const auto wait = std::max(Clock::duration(0ms), next_tick - Clock::now());
          auto frame =
              client->read_frame(std::chrono::duration_cast<std::chrono::milliseconds>(wait));
          if (!frame) {
            alive = !client->closed();
            break;
          }
          if (frame->type != relay::FrameType::recv_datagram) continue;
          ++shared.received;
          shared.received_bytes += frame->payload.size() - relay::kKeyBytes;
          std::int64_t stamp;
          std::memcpy(&stamp, frame->payload.data() + relay::kKeyBytes, sizeof stamp);
          if (shared.measuring) latencies.push_back(static_cast<double>(now_ns() - stamp) / 1e6);
        }
      } else {
        auto frame = client->read_frame(1s);
        if (!frame && client->closed()) alive = false;
        if (alive && Clock::now() - last_sent >= relay::kKeepAliveInterval) {
          alive = client->send_plain(relay::encode_keep_alive());
          last_sent = Clock::now();
        }
      }
    }
    --shared.registered;
  }
  std::lock_guard lock(shared.latency_mutex);
  shared.latency_ms.insert(shared.latency_ms.end(), latencies.begin(), latencies.end());
}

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
  if (settings.relay_binary.empty() || settings.pairs * 2 > settings.clients) return std::nullopt;
  return settings;
}

double percentile(std::vector<double>& values, double p) {
  if (values.empty()) return 0;
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(at), values.end());
  return values[at];
}

bool wait_until(const std::function<bool()>& done, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

}  // namespace

int main(int argc, char** argv) {
  const auto settings = parse(argc, argv);
  if (!settings) {
    std::fputs(
        "usage: quorvel_relay_load --relay BIN [--clients 1000] [--pairs 100] "
        "[--seconds 30] [--pair-rate BYTES_PER_S]\n",
        stderr);
    return 2;
  }
  if (sodium_init() < 0) return 1;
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
  const auto relay_args = [&](std::uint16_t port) {
    return std::vector<std::string>{"--cert",        certificates->cert_file.string(),
                                    "--key",         certificates->key_file.string(),
                                    "--listen",      fmt::format("127.0.0.1:{}", port),
                                    "--max-clients", std::to_string(settings->clients + 16)};
  };
  auto relay = RelayProcess::start(settings->relay_binary, folder, relay_args(0));
  if (!relay) {
    std::fprintf(stderr, "%s\n", relay.error().c_str());
    return 1;
  }
  std::optional<RelayProcess> running(std::move(*relay));

  Shared shared;
  shared.port = running->port();
  shared.ca_file = certificates->ca_file;
  nlohmann::ordered_json result;
  result["clients"] = settings->clients;
  result["streaming_pairs"] = settings->pairs;
  result["pair_rate_bytes_per_s_each_way"] = settings->pair_rate;

  const auto idle_rss = running->status_kb("VmRSS").value_or(0);
  const auto started = Clock::now();
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(settings->clients));
  for (int i = 0; i < settings->clients; ++i) {
    threads.emplace_back([&, i] { run_client(shared, *settings, i); });
  }
  const bool all_registered =
      wait_until([&] { return shared.registered == settings->clients; }, 120s);
  result["all_registered"] = all_registered;
  result["registration_seconds"] = std::chrono::duration<double>(Clock::now() - started).count();

  // A client that stops reading while another floods it.
  const auto flooder_id = TestIdentity::from_index(1u << 30);
  const auto stalled_id = TestIdentity::from_index((1u << 30) + 1);
  auto stalled = RelayClient::connect(shared.port, shared.ca_file);
  auto flooder = RelayClient::connect(shared.port, shared.ca_file);
  const bool stall_ready = stalled && flooder && stalled->register_as(stalled_id) == "" &&
                           flooder->register_as(flooder_id) == "";
  std::atomic<bool> flooding{stall_ready};
  std::thread flood([&] {
    const std::vector<std::uint8_t> big(60000, 0xF1);
    while (flooding && flooder->send_datagram(stalled_id.key, big)) {
    }
  });

  // First half: steady streaming, the stalled client dropped along the way.
  shared.measuring = true;
  const auto half = std::chrono::seconds(settings->seconds / 2);
  const auto measure_started = Clock::now();
  const std::uint64_t bytes_before = shared.received_bytes;
  long rss_min = 1L << 40, rss_max = 0;
  std::string stalled_hex;
  for (const auto byte : stalled_id.key) stalled_hex += fmt::format("{:02x}", byte);
  std::optional<double> stalled_dropped_after;
  while (Clock::now() - measure_started < half) {
    std::this_thread::sleep_for(1s);
    const auto rss = running->status_kb("VmRSS").value_or(0);
    rss_min = std::min(rss_min, rss);
    rss_max = std::max(rss_max, rss);
    if (!stalled_dropped_after &&
        running->output().find("client " + stalled_hex + " closed") != std::string::npos) {
      stalled_dropped_after = std::chrono::duration<double>(Clock::now() - measure_started).count();
    }
  }
  const double measured = std::chrono::duration<double>(Clock::now() - measure_started).count();
  flooding = false;
  flood.join();
  shared.measuring = false;
  { std::lock_guard lock(shared.latency_mutex); }
  const auto streamed = shared.received_bytes - bytes_before;
  result["streamed_mib_per_s_total"] = static_cast<double>(streamed) / measured / (1024 * 1024);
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
  auto again = RelayProcess::start(settings->relay_binary, folder, relay_args(shared.port));
  if (!again) {
    std::fprintf(stderr, "%s\n", again.error().c_str());
    shared.stop = true;
    for (auto& thread : threads) thread.join();
    return 1;
  }
  running.emplace(std::move(*again));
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
  std::this_thread::sleep_for(half);
  result["after_restart"]["registered"] = shared.registered.load();

  shared.stop = true;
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
  const int stop_status = running->stop();
  result["relay_exit_status"] = stop_status;
  std::filesystem::remove_all(folder);
  std::printf("%s\n", result.dump(2).c_str());
  return all_registered && all_back && stalled_dropped_after ? 0 : 1;
}
