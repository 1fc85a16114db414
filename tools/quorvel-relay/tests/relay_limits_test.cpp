#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <regex>
#include <thread>

#include "quorvel/sys/testing.hpp"
#include "relay_fixture.hpp"

namespace quorvel::relay_testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The numbers the relay logs when a registered client's connection ends.
struct ClosedLine {
  std::string reason;
  std::uint64_t queue_drops = 0;
  std::uint64_t rate_drops = 0;
};

std::optional<ClosedLine> closed_line(const std::string& output, const relay::PublicKey& key) {
  std::string hex;
  for (const auto byte : key) hex += fmt::format("{:02x}", byte);
  const std::regex line("client " + hex +
                        " closed: ([^(]*) \\((\\d+) datagrams dropped on a full queue, (\\d+) over "
                        "the rate\\)");
  std::smatch match;
  if (!std::regex_search(output, match, line)) return std::nullopt;
  return ClosedLine{match[1], std::stoull(match[2]), std::stoull(match[3])};
}

std::optional<ClosedLine> wait_for_closed_line(const RelayProcess& relay,
                                               const relay::PublicKey& key) {
  const auto deadline = Clock::now() + 15s;
  while (Clock::now() < deadline) {
    if (auto line = closed_line(relay.output(), key)) return line;
    std::this_thread::sleep_for(100ms);
  }
  return std::nullopt;
}

// Round trips between two clients; the slowest one, or nothing when one was lost.
std::optional<Clock::duration> slowest_round_trip(RelayClient& a, const TestIdentity& a_id,
                                                  RelayClient& b, const TestIdentity& b_id,
                                                  int rounds) {
  Clock::duration slowest{};
  for (int i = 0; i < rounds; ++i) {
    const auto started = Clock::now();
    if (!a.send_datagram(b_id.key, bytes("ping"))) return std::nullopt;
    if (!b.read_frame(5s)) return std::nullopt;
    if (!b.send_datagram(a_id.key, bytes("pong"))) return std::nullopt;
    if (!a.read_frame(5s)) return std::nullopt;
    slowest = std::max(slowest, Clock::now() - started);
    std::this_thread::sleep_for(50ms);
  }
  return slowest;
}

// Silent TCP connections, spread evenly over `sources` (loopback addresses; the kernel's
// choice when none is given), each opened again as soon as the relay closes it, until the
// flood is destroyed.
class SilentFlood {
 public:
  SilentFlood(std::uint16_t port, std::size_t count, std::vector<std::string> sources = {""})
      : port_(port), fds_(count, -1), sources_(std::move(sources)) {
    thread_ = std::thread([this] { run(); });
  }
  ~SilentFlood() {
    stop_ = true;
    thread_.join();
    for (const int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  // Connections opened so far, and how many of them are open now.
  std::uint64_t opened() const { return opened_; }
  std::size_t open_now() const { return open_now_; }

 private:
  void run() {
    std::vector<pollfd> polled;
    while (!stop_) {
      std::size_t open = 0;
      for (std::size_t i = 0; i < fds_.size(); ++i) {
        auto& fd = fds_[i];
        if (fd < 0) {
          if (auto made = RelayClient::connect_tcp(port_, sources_[i % sources_.size()])) {
            fd = *made;
            ++opened_;
          }
        }
        if (fd >= 0) ++open;
      }
      open_now_ = open;
      polled.clear();
      for (const int fd : fds_) polled.push_back({fd, POLLIN, 0});
      if (::poll(polled.data(), polled.size(), 50) <= 0) continue;
      for (std::size_t i = 0; i < polled.size(); ++i) {
        if (polled[i].revents == 0) continue;
        ::close(fds_[i]);  // the relay closed it: the flood opens it again
        fds_[i] = -1;
      }
    }
  }

  std::uint16_t port_;
  std::vector<int> fds_;
  std::vector<std::string> sources_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> opened_{0};
  std::atomic<std::size_t> open_now_{0};
  std::thread thread_;
};

class RelayLimitsTest : public RelayTest {
 protected:
  void SetUp() override {
    // AddressSanitizer's quarantine holds freed memory back; a small one lets the
    // relay's resident size show what the relay itself keeps.
    const char* current = std::getenv("ASAN_OPTIONS");
    saved_ = current ? current : "";
    ::setenv("ASAN_OPTIONS", (saved_ + ":quarantine_size_mb=8").c_str(), 1);
  }
  void TearDown() override {
    RelayTest::TearDown();
    ::setenv("ASAN_OPTIONS", saved_.c_str(), 1);
  }
  std::string saved_;
};

TEST_F(RelayLimitsTest, AFloodToAClientThatStopsReadingIsDroppedWithoutSlowingAnotherPair) {
  start_relay();
  const auto flooder_id = TestIdentity::from_seed_byte(1);
  const auto sink_id = TestIdentity::from_seed_byte(2);
  const auto carol_id = TestIdentity::from_seed_byte(3);
  const auto dave_id = TestIdentity::from_seed_byte(4);
  auto flooder = registered(flooder_id);
  auto sink = registered(sink_id);  // never reads again
  auto carol = registered(carol_id);
  auto dave = registered(dave_id);
  const auto idle_rss = relay_->status_kb("VmRSS");
  ASSERT_TRUE(idle_rss);
  const auto quiet = slowest_round_trip(carol, carol_id, dave, dave_id, 10);
  ASSERT_TRUE(quiet);

  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> sent_bytes{0};
  std::thread flood([&] {
    const std::vector<std::uint8_t> datagram(60000, 0xF1);
    while (!stop && flooder.send_datagram(sink_id.key, datagram)) sent_bytes += datagram.size();
  });

  std::this_thread::sleep_for(3s);
  const auto flooding_rss = relay_->status_kb("VmRSS");
  // The other pair keeps its pace while the flood runs.
  const auto during = slowest_round_trip(carol, carol_id, dave, dave_id, 60);
  stop = true;
  flood.join();
  const auto peak = relay_->status_kb("VmHWM");
  const auto end_rss = relay_->status_kb("VmRSS");

  ASSERT_TRUE(during) << "a round trip of the other pair was lost";
  EXPECT_LT(*during, 1s) << "slowest round trip during the flood, quiet "
                         << std::chrono::duration_cast<std::chrono::milliseconds>(*quiet).count()
                         << " ms";
  EXPECT_GT(sent_bytes.load(), 20u * 1024 * 1024);
  ASSERT_TRUE(flooding_rss && peak && end_rss);
  EXPECT_LT(*peak - *idle_rss, 64 * 1024) << "kB over the idle relay, idle " << *idle_rss;
  EXPECT_LT(*end_rss - *flooding_rss, 16 * 1024) << "kB grown while the flood went on";

  std::printf(
      "flood: %.1f MiB sent; relay RSS idle %ld kB, flooding %ld kB, end %ld kB, peak "
      "%ld kB; slowest round trip quiet %lld ms, during the flood %lld ms\n",
      static_cast<double>(sent_bytes.load()) / (1024 * 1024), *idle_rss, *flooding_rss, *end_rss,
      *peak,
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(*quiet).count()),
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(*during).count()));

  // The sink stopped reading: its queue stayed full and the relay dropped it.
  const auto line = wait_for_closed_line(*relay_, sink_id.key);
  ASSERT_TRUE(line) << relay_->output();
  EXPECT_EQ(line->reason, "its queue stayed full for 5 s");
  EXPECT_GT(line->queue_drops, 0u);
}

TEST_F(RelayLimitsTest, DatagramsOverAClientsRateAreDropped) {
  start_relay({"--rate", "100000"});
  const auto sender_id = TestIdentity::from_seed_byte(1);
  const auto receiver_id = TestIdentity::from_seed_byte(2);
  auto sender = registered(sender_id);
  auto receiver = registered(receiver_id);

  // 3 MiB at once: the burst of 1 MiB passes, then about 100 kB/s.
  const std::vector<std::uint8_t> datagram(32 * 1024, 0x42);
  const auto started = Clock::now();
  for (int i = 0; i < 96; ++i) ASSERT_TRUE(sender.send_datagram(receiver_id.key, datagram));
  std::uint64_t received = 0;
  while (auto frame = receiver.read_frame(1500ms)) received += frame->payload.size() - 32;
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  EXPECT_GE(received, 1024u * 1024 - datagram.size());
  EXPECT_LE(received,
            1024u * 1024 + static_cast<std::uint64_t>(100000 * seconds) + datagram.size());

  { auto gone = std::move(sender); }
  const auto line = wait_for_closed_line(*relay_, sender_id.key);
  ASSERT_TRUE(line) << relay_->output();
  EXPECT_GT(line->rate_drops, 0u);
  EXPECT_EQ(line->queue_drops, 0u);
}

// A burst sent at once reaches a receiver that reads at once, whole: nothing of it waits
// for a keep-alive's wake-up (15 s) or is dropped with a queue that seems stalled.
TEST_F(RelayLimitsTest, ABurstReachesAReceiverThatReadsWholeAndAtOnce) {
  start_relay();
  const auto sender_id = TestIdentity::from_seed_byte(1);
  const auto receiver_id = TestIdentity::from_seed_byte(2);
  auto sender = registered(sender_id);
  auto receiver = registered(receiver_id);

  constexpr int kDatagrams = 32;
  // Within both the burst of the rate and the receiver's queue.
  const std::vector<std::uint8_t> datagram(32000, 0x42);
  relay::Bytes burst;
  for (int i = 0; i < kDatagrams; ++i) {
    const auto frame = relay::encode_send_datagram(receiver_id.key, datagram);
    burst.insert(burst.end(), frame.begin(), frame.end());
  }
  const auto started = Clock::now();
  ASSERT_TRUE(sender.send_plain(burst));
  std::string arrivals;
  Clock::duration last{};
  for (int i = 0; i < kDatagrams; ++i) {
    const auto frame = receiver.read_frame(20s);
    ASSERT_TRUE(frame) << "datagram " << i + 1 << " of " << kDatagrams << " never came";
    ASSERT_EQ(frame->type, relay::FrameType::recv_datagram);
    EXPECT_EQ(frame->payload.size(), relay::kKeyBytes + datagram.size());
    last = Clock::now() - started;
    arrivals +=
        fmt::format(" {}", std::chrono::duration_cast<std::chrono::milliseconds>(last).count());
  }
  std::printf("burst of %d datagrams of %zu bytes: arrived at (ms)%s\n", kDatagrams,
              datagram.size(), arrivals.c_str());
  EXPECT_LT(last, 5s) << "arrival times (ms):" << arrivals;
}

// Connections that never speak hold a relay's room only for themselves: one address that
// keeps thousands of them open, opening each again as it closes, locks nobody else out.
TEST_F(RelayLimitsTest, SilentConnectionsFromOneAddressLockNoNewcomerOut) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  constexpr std::size_t kFlood = 2000;
  ASSERT_GE(limit.rlim_max, kFlood + 200) << "too few descriptors for the flood";
  limit.rlim_cur = limit.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  // Fewer admitted clients than silent connections: a pool shared by both would be full.
  start_relay({"--max-clients", "100"});
  const auto idle_rss = relay_->status_kb("VmRSS");
  ASSERT_TRUE(idle_rss);

  std::optional<SilentFlood> flood(std::in_place, relay_->port(), kFlood);
  ASSERT_TRUE(sys::testing::eventually([&] { return flood->opened() >= kFlood; }, 60s))
      << flood->opened() << " opened";
  std::vector<RelayClient> newcomers;
  std::vector<TestIdentity> ids;
  for (int i = 0; i < 5; ++i) {
    auto client = RelayClient::connect(relay_->port(), certificates_.ca_file,
                                       fmt::format("127.0.0.{}", 2 + i));
    if (!client) continue;
    ids.push_back(TestIdentity::from_index(static_cast<std::uint32_t>(i)));
    const auto verdict = client->register_as(ids.back());
    if (verdict && verdict->empty()) newcomers.push_back(std::move(*client));
  }
  const auto flooding_rss = relay_->status_kb("VmRSS");
  const auto opened = flood->opened();
  EXPECT_EQ(newcomers.size(), 5u) << "newcomers registered while one address floods";
  // Registered, they relay to each other as ever.
  if (newcomers.size() == 5) {
    ASSERT_TRUE(newcomers[0].send_datagram(ids[4].key, bytes("through the flood")));
    const auto frame = newcomers[4].read_frame(10s);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->type, relay::FrameType::recv_datagram);
  }
  flood.reset();
  ASSERT_TRUE(flooding_rss);
  EXPECT_LT(*flooding_rss - *idle_rss, 24 * 1024) << "kB over the idle relay while flooded";
  std::printf(
      "silent flood: %llu connections opened from one address, %zu of 5 newcomers "
      "registered; relay RSS idle %ld kB, flooded %ld kB\n",
      static_cast<unsigned long long>(opened), newcomers.size(), *idle_rss, *flooding_rss);
}

// Sources that fill the pool of connections not yet upgraded together, each within its
// share, lock no newcomer out either: the pool makes room by ending the oldest connection
// of the source holding the most.
TEST_F(RelayLimitsTest, SilentConnectionsFromManySourcesLockNoNewcomerOut) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  constexpr std::size_t kSources = 40;
  constexpr std::size_t kPerSource = 32;
  ASSERT_GE(limit.rlim_max, kSources * kPerSource + 200) << "too few descriptors for the flood";
  limit.rlim_cur = limit.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  start_relay();
  std::vector<std::string> sources;
  for (std::size_t i = 0; i < kSources; ++i) sources.push_back(fmt::format("127.0.1.{}", 1 + i));
  std::optional<SilentFlood> flood(std::in_place, relay_->port(), kSources * kPerSource, sources);
  ASSERT_TRUE(
      sys::testing::eventually([&] { return flood->opened() >= kSources * kPerSource; }, 60s))
      << flood->opened() << " opened";
  constexpr int kNewcomers = 8;
  int registered = 0;
  std::vector<RelayClient> newcomers;
  for (int i = 0; i < kNewcomers; ++i) {
    auto client = RelayClient::connect(relay_->port(), certificates_.ca_file,
                                       fmt::format("127.0.2.{}", 1 + i));
    if (!client) continue;
    const auto verdict =
        client->register_as(TestIdentity::from_index(static_cast<std::uint32_t>(i)));
    if (verdict && verdict->empty()) {
      ++registered;
      newcomers.push_back(std::move(*client));
    }
  }
  const auto opened = flood->opened();
  flood.reset();
  EXPECT_EQ(registered, kNewcomers)
      << "newcomers registered while " << kSources << " sources fill the pool";
  std::printf(
      "silent flood from %zu sources: %llu connections opened, %d of %d newcomers "
      "registered\n",
      kSources, static_cast<unsigned long long>(opened), registered, kNewcomers);
}

// The relay gives back what a crowd of clients took once they are gone, so rounds of load
// do not ratchet its resident size up.
TEST_F(RelayLimitsTest, AnIdleRelayGivesBackWhatItsClientsTookOnceTheyLeft) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  constexpr int kClients = 500;
  ASSERT_GE(limit.rlim_max, static_cast<rlim_t>(kClients + 200)) << "too few descriptors";
  limit.rlim_cur = limit.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  start_relay();
  const auto idle_rss = relay_->status_kb("VmRSS");
  ASSERT_TRUE(idle_rss);
  long loaded_rss = 0;
  long after_rss = 0;
  for (int round = 0; round < 2; ++round) {
    {
      std::vector<TestIdentity> ids;
      std::vector<RelayClient> clients;
      for (int i = 0; i < kClients; ++i) {
        ids.push_back(TestIdentity::from_index(static_cast<std::uint32_t>(round * kClients + i)));
        clients.push_back(registered(ids.back()));
      }
      const std::vector<std::uint8_t> datagram(1200, 0x3E);
      for (std::size_t i = 0; i + 1 < clients.size(); i += 2) {
        for (int n = 0; n < 8; ++n) ASSERT_TRUE(clients[i].send_datagram(ids[i + 1].key, datagram));
        for (int n = 0; n < 8; ++n) ASSERT_TRUE(clients[i + 1].read_frame(10s));
      }
      loaded_rss = relay_->status_kb("VmRSS").value_or(0);
    }
    const auto grown = loaded_rss - *idle_rss;
    ASSERT_GT(grown, 0);
    // At least 40% of what the clients took is given back once they are gone. (A release
    // build gives back nearly all; under the sanitizer its shadow and bookkeeping of the
    // heap stay.)
    EXPECT_TRUE(sys::testing::eventually(
        [&] {
          after_rss = relay_->status_kb("VmRSS").value_or(0);
          return after_rss - *idle_rss <= grown * 6 / 10;
        },
        20s))
        << "round " << round << ": idle " << *idle_rss << " kB, with " << kClients << " clients "
        << loaded_rss << " kB, after them " << after_rss << " kB";
    std::printf(
        "memory round %d: relay RSS idle %ld kB, with %d clients %ld kB, after them %ld kB\n",
        round, *idle_rss, kClients, loaded_rss, after_rss);
  }
}

TEST_F(RelayTest, AKilledRelayStartedAgainTakesEveryClientBack) {
  start_relay();
  const auto port = relay_->port();
  constexpr int kClients = 100;
  std::vector<TestIdentity> ids;
  std::vector<RelayClient> clients;
  for (int i = 0; i < kClients; ++i) {
    ids.push_back(TestIdentity::from_index(static_cast<std::uint32_t>(i)));
    clients.push_back(registered(ids.back()));
  }
  // A pair streams while the relay is killed.
  std::atomic<bool> stop{false};
  std::thread stream([&] {
    while (!stop && clients[0].send_datagram(ids[1].key, bytes("under load"))) {
      std::this_thread::sleep_for(1ms);
    }
  });
  std::this_thread::sleep_for(500ms);
  relay_->kill_now();
  relay_.reset();
  stop = true;
  stream.join();

  start_relay({}, port);
  const auto restarted = Clock::now();
  for (int i = 0; i < kClients; ++i) {
    EXPECT_TRUE(clients[static_cast<std::size_t>(i)].closed_within(10s)) << "client " << i;
    clients[static_cast<std::size_t>(i)] = registered(ids[static_cast<std::size_t>(i)]);
  }
  EXPECT_LT(Clock::now() - restarted, 60s);
  // Every one of them is reachable again.
  for (int i = 1; i < kClients; ++i) {
    ASSERT_TRUE(clients[0].send_datagram(ids[static_cast<std::size_t>(i)].key, bytes("back")));
    const auto frame = clients[static_cast<std::size_t>(i)].read_frame(10s);
    ASSERT_TRUE(frame) << "client " << i;
    EXPECT_EQ(frame->type, relay::FrameType::recv_datagram) << "client " << i;
  }
}

}  // namespace
}  // namespace quorvel::relay_testing
