// The routing-socket task's rules: which messages matter, the read buffer, the backoff.
#include <gtest/gtest.h>

#include <deque>

#include "veyra/netmon/route_socket.hpp"

namespace {

using namespace veyra::netmon;
namespace b = veyra::interfaces::bsd;
using quorvel::rt::Task;

// An empty `dst` leaves the destination slot unset, which is how the table below builds a route
// that names no destination.
b::RouteMessage route_to(std::optional<b::Addr> dst, std::uint8_t type = b::kRtmAdd) {
  b::RouteMessage route;
  route.type = type;
  route.addrs[b::kDst] = std::move(dst);
  return route;
}

// Only the `kIfp` slot is filled, because that is where the interface's name is looked for.
// Passing an IP address or nothing there gives the cases where no name can be found.
b::InterfaceAddr address_on(std::optional<b::Addr> ifp) {
  b::InterfaceAddr addr;
  addr.type = b::kRtmNewAddr;
  addr.addrs[b::kIfp] = std::move(ifp);
  return addr;
}

b::InterfaceInfo info() {
  b::InterfaceInfo out;
  out.type = b::kRtmIfInfo;
  out.name = "en0";
  return out;
}

b::InterfaceMulticastAddr multicast() {
  b::InterfaceMulticastAddr out;
  out.type = 15;
  return out;
}

// The name is optional so that a link address can be present and still not say which interface it
// belongs to.
b::Addr link(std::optional<std::string> name) {
  return b::LinkAddr{3, std::move(name), std::nullopt};
}
b::Addr v4(const char* text) {
  return b::Inet4Addr{asio::ip::make_address_v4(text)};
}
b::Addr v6(const char* text) {
  return b::Inet6Addr{asio::ip::make_address_v6(text), 0};
}

// Messages whose destination or interface can't be told count as interesting, so an unclear
// message costs an extra check and not a missed change. One interesting message is enough for the
// whole batch, and an empty batch has none. fec0:: sits just past the link-local range: it differs
// from fe80:: in the tenth bit, the last one of the /10 prefix.
TEST(InterestingMessages, ByKindDestinationAndInterface) {
  struct Case {
    const char* name;
    std::vector<b::WireMessage> messages;
    bool interesting;
  };
  // A vector, not an array: g++ 12 fails on the constant array of these.
  const std::vector<Case> cases = {
      {"interface info alone", {info()}, false},
      {"RTM_MISS alone", {route_to(v4("10.0.0.0"), b::kRtmMiss)}, false},
      {"route to 169.254.0.0/16", {route_to(v4("169.254.0.0"))}, false},
      {"route to fe80::/64", {route_to(v6("fe80::"))}, false},
      {"route to 10.0.0.0", {route_to(v4("10.0.0.0"))}, true},
      {"route to fec0:: is not link-local", {route_to(v6("fec0::"))}, true},
      {"route without destination", {route_to(std::nullopt)}, true},
      {"route whose destination is a link address", {route_to(link("en0"))}, true},
      {"new address on en0", {address_on(link("en0"))}, true},
      {"new address on awdl0", {address_on(link("awdl0"))}, false},
      {"new address on llw1 / ipsec3",
       {address_on(link("llw1")), address_on(link("ipsec3"))},
       false},
      {"new address on a nameless link", {address_on(link(std::nullopt))}, true},
      {"new address without its interface", {address_on(std::nullopt)}, true},
      {"new address with an IP where the interface goes", {address_on(v4("10.0.0.1"))}, true},
      {"multicast address", {multicast()}, true},
      {"one interesting among others",
       {info(), address_on(link("awdl0")), address_on(link("en0"))},
       true},
      {"nothing", {}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(bsd::contains_interesting_message(c.messages), c.interesting) << c.name;
}

// A socket that plays back a script of reads.
class ScriptedSocket final : public bsd::RouteSocket {
 public:
  // `result` is the length or the error that read() reports; `interesting` and `unparsable` steer
  // the parse() that follows it.
  struct Read {
    std::variant<std::size_t, std::errc> result;
    bool interesting = false;
    bool truncated = false;
    bool unparsable = false;
  };
  explicit ScriptedSocket(std::deque<Read> script) : script_(std::move(script)) {}

  Task<std::error_code> wait_readable() override { co_return std::error_code{}; }

  // The size is recorded before the script is looked at, so the final read that finds nothing
  // shows up in `seen_sizes` too. That read's would-block error is what ends a drain normally.
  std::expected<bsd::ReadResult, std::error_code> read(std::span<std::uint8_t> buffer) override {
    seen_sizes.push_back(buffer.size());
    if (script_.empty())
      return std::unexpected(std::make_error_code(std::errc::operation_would_block));
    // Kept as a member because no bytes are ever written to the buffer: parse() answers from this
    // step, so it must be called before the next read.
    current_ = script_.front();
    script_.pop_front();
    if (auto* error = std::get_if<std::errc>(&current_.result))
      return std::unexpected(std::make_error_code(*error));
    return bsd::ReadResult{std::get<std::size_t>(current_.result), current_.truncated};
  }

  std::expected<std::vector<b::WireMessage>, b::RouteError> parse(
      std::span<const std::uint8_t>) override {
    if (current_.unparsable) return std::unexpected(b::RouteError::invalid_message());
    if (current_.interesting) return std::vector<b::WireMessage>{route_to(v4("10.0.0.0"))};
    return std::vector<b::WireMessage>{info()};
  }

  std::vector<std::size_t> seen_sizes;

 private:
  std::deque<Read> script_;
  Read current_;
};

// `body` is held here by value until io.run() returns, so the closure outlives the coroutine made
// from it.
template <class Body>
void run_on_io(Body body) {
  asio::io_context io;
  bool finished = false;
  asio::co_spawn(io, body(io), [&](std::exception_ptr error) {
    finished = true;
    // Thrown from the completion handler, the exception leaves through io.run() and fails the
    // test.
    if (error) std::rethrow_exception(error);
  });
  io.run();
  // run() also returns when a coroutine is left suspended with no work pending; without this check
  // such a test would pass with its later expectations never reached.
  ASSERT_TRUE(finished);
}

// Counting empties the queue, so a second call sees only what was sent since the first.
std::size_t queued_changes(actor::Mailbox& mailbox) {
  std::size_t count = 0;
  while (mailbox.route.try_receive([](asio::error_code, actor::NetworkMessage) {})) ++count;
  return count;
}

TEST(ReadAvailable, GrowsAFullBufferUpTo64KiBAndCountsOverrunsAndCutReadsAsChanges) {
  run_on_io([](asio::io_context& io) -> Task<> {
    actor::Mailbox mailbox(io.get_executor());
    ScriptedSocket socket({
        {std::size_t{2048}, true},               // fills the buffer: grows to 4096
        {std::size_t{100}},                      // not interesting
        {std::errc::no_buffer_space},            // an overrun: a change
        {std::size_t{300}, false, false, true},  // parse error: skipped, reading goes on
        {std::size_t{4096}, false, true},        // cut: grows and counts
    });
    std::vector<std::uint8_t> buffer(bsd::kFirstBufferSize);
    auto end = co_await bsd::read_available(socket, buffer, mailbox);
    EXPECT_TRUE(end && *end == bsd::DrainEnd::Drained);
    // Five scripted reads and the empty one that ends the drain. The full 2048-byte read doubles
    // the buffer at once, the next three leave it at 4096, and the cut read doubles it to 8192.
    EXPECT_EQ(socket.seen_sizes, (std::vector<std::size_t>{2048, 4096, 4096, 4096, 4096, 8192}));
    EXPECT_EQ(buffer.size(), 8192u);
    // The interesting first read, the overrun and the cut read. The cut one counts although its
    // step isn't marked interesting.
    EXPECT_EQ(queued_changes(mailbox), 3u);

    std::vector<std::uint8_t> full(bsd::kMaxBufferSize);
    ScriptedSocket at_limit({{bsd::kMaxBufferSize, true}});
    co_await bsd::read_available(at_limit, full, mailbox);
    EXPECT_EQ(full.size(), bsd::kMaxBufferSize) << "a 64 KiB read into 64 KiB does not grow it";

    ScriptedSocket failing({{std::errc::bad_file_descriptor}});
    auto failed = co_await bsd::read_available(failing, full, mailbox);
    EXPECT_FALSE(failed);
    // EXPECT_FALSE carries on after a failure, and error() may not be called on a result that
    // holds a value. ASSERT_FALSE can't be used instead, as its plain `return` is not allowed in a
    // coroutine.
    if (!failed) {
      EXPECT_EQ(failed.error(), std::errc::bad_file_descriptor);
    }

    // The closed mailbox is noticed only when a change is sent, so the read that follows has to be
    // an interesting one.
    mailbox.close();
    ScriptedSocket orphan({{std::size_t{10}, true}});
    auto gone = co_await bsd::read_available(orphan, full, mailbox);
    EXPECT_TRUE(gone && *gone == bsd::DrainEnd::ActorGone);
  });
}

// Sleeps end at once and are recorded.
class RecordingClock final : public quorvel::rt::Clock {
 public:
  time_point now() const override { return now_; }
  std::chrono::system_clock::time_point wall_now() const override { return {}; }
  // Moving `now_` to the deadline makes each recorded value the length of that one sleep, not the
  // time since the start.
  Task<> sleep_until(time_point deadline) override {
    sleeps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now_));
    now_ = deadline;
    co_return;
  }
  std::vector<std::chrono::milliseconds> sleeps;

 private:
  time_point now_{};
};

TEST(RecreateSocket, BacksOffFrom50MsDoublingUpTo30Seconds) {
  run_on_io([](asio::io_context&) -> Task<> {
    RecordingClock clock;
    int failures = 13;
    int attempts = 0;
    bsd::SocketFactory factory =
        [&]() -> std::expected<std::unique_ptr<bsd::RouteSocket>, std::error_code> {
      ++attempts;
      // True for the first 13 calls, so the 14th attempt is the one that gets a socket.
      if (failures-- > 0)
        return std::unexpected(std::make_error_code(std::errc::too_many_files_open));
      return std::make_unique<ScriptedSocket>(std::deque<ScriptedSocket::Read>{});
    };
    auto backoff = bsd::kFirstBackoff;
    auto socket = co_await bsd::recreate_socket(backoff, clock, factory);
    EXPECT_TRUE(socket);
    EXPECT_EQ(attempts, 14);
    using ms = std::chrono::milliseconds;
    // Fourteen sleeps for fourteen attempts: the wait comes before each attempt, the first
    // included. Ten doublings of the list run from 50 to 25600 ms; the next would be 51200 and is
    // held at 30000.
    EXPECT_EQ(clock.sleeps, (std::vector<ms>{ms(50), ms(100), ms(200), ms(400), ms(800), ms(1600),
                                             ms(3200), ms(6400), ms(12800), ms(25600), ms(30000),
                                             ms(30000), ms(30000), ms(30000)}));
    // The backoff is passed by reference and is back at its first value after a success, so a
    // later failure starts again from 50 ms.
    EXPECT_EQ(backoff, bsd::kFirstBackoff);
  });
}

}  // namespace
