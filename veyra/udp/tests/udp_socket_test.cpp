/*
 * Checks that a UDP socket outlives its kernel socket: after certain errors it binds a new one to
 * the same address and port, and the operation that met the error goes on. The first tests cover
 * the choice of response and the results of binding; the later ones send real datagrams over
 * loopback, kill or block the kernel socket and watch receives and sends recover. System
 * subclasses sit between the socket and the kernel to refuse, count, hold or falsify calls. Where
 * retry pacing matters a manual clock stands in for real time, so an interval passes only when the
 * test advances it. Much depends on order: a task must already be waiting, or a port already free,
 * before the next step runs.
 */
#include "veyra/udp/udp_socket.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <thread>

#include "quorvel/log/capture.hpp"
#include "quorvel/sys/bounded_wait.hpp"
#include "quorvel/sys/socket.hpp"
#include "udp_test_support.hpp"

namespace veyra::udp {
namespace {

using namespace testing;

// ---- the error policies ----

struct PolicyCase {
  ErrorPath path;
  ErrorKind kind;
  ErrorResponse response;
};

TEST(UdpSocketErrorPolicy, EachPathAnswersEachKindAsTheTableSays) {
  // The same kind can need different answers on different paths, so rows must not be merged by
  // kind. A not_connected rebinds on the two reading paths but fails on the two writing ones, and
  // a broken_pipe rebinds from write_readiness but fails from send.
  const PolicyCase cases[] = {
      {ErrorPath::read_readiness, ErrorKind::not_connected, ErrorResponse::rebind},
      {ErrorPath::receive, ErrorKind::not_connected, ErrorResponse::rebind},
      {ErrorPath::read_readiness, ErrorKind::connection_aborted, ErrorResponse::rebind},
      {ErrorPath::receive, ErrorKind::connection_aborted, ErrorResponse::rebind},
      {ErrorPath::read_readiness, ErrorKind::connection_reset, ErrorResponse::absorb},
      {ErrorPath::receive, ErrorKind::connection_reset, ErrorResponse::absorb},
      {ErrorPath::receive, ErrorKind::would_block, ErrorResponse::absorb},
      {ErrorPath::read_readiness, ErrorKind::broken_pipe, ErrorResponse::fail},
      {ErrorPath::receive, ErrorKind::other, ErrorResponse::fail},
      {ErrorPath::write_readiness, ErrorKind::broken_pipe, ErrorResponse::rebind},
      {ErrorPath::write_readiness, ErrorKind::connection_aborted, ErrorResponse::rebind},
      {ErrorPath::write_readiness, ErrorKind::not_connected, ErrorResponse::fail},
      {ErrorPath::write_readiness, ErrorKind::other, ErrorResponse::fail},
      {ErrorPath::send, ErrorKind::would_block, ErrorResponse::wait_writable},
      {ErrorPath::send, ErrorKind::connection_aborted, ErrorResponse::rebind},
      {ErrorPath::send, ErrorKind::not_connected, ErrorResponse::fail},
      {ErrorPath::send, ErrorKind::broken_pipe, ErrorResponse::fail},
      {ErrorPath::send, ErrorKind::other, ErrorResponse::fail},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_policy(c.path, c.kind), c.response)
        << "path " << static_cast<int>(c.path) << " kind " << kind_name(c.kind);
  }
  // The table starts from kinds, so the raw errno values have to reach the right ones first. A
  // wrong mapping here would pick the wrong response even with a correct table.
  EXPECT_EQ(kind_of(std::error_code(ECONNABORTED, std::system_category())),
            ErrorKind::connection_aborted);
  EXPECT_EQ(kind_of(std::error_code(ENOTCONN, std::system_category())), ErrorKind::not_connected);
  EXPECT_EQ(kind_of(std::error_code(EPIPE, std::system_category())), ErrorKind::broken_pipe);
}

// ---- binding through an injected system layer ----

// The real kernel, except where a case says otherwise.
class ScriptedSystem : public System {
 public:
  // When set, replaces only the port in the kernel's answer; the descriptor stays bound where it
  // really is. Unset, the true port is passed on.
  std::optional<std::uint16_t> report_port;
  bool refuse_buffers = false;
  bool refuse_v6_only = false;

  SysResult<> set_recv_buffer_size(int fd, int bytes) override {
    // The refusal never reaches the kernel. On Linux permission_denied is errno 13, which is where
    // the code 13 in the expected log text comes from.
    if (refuse_buffers) return std::unexpected(std::make_error_code(std::errc::permission_denied));
    return System::set_recv_buffer_size(fd, bytes);
  }
  SysResult<> set_send_buffer_size(int fd, int bytes) override {
    if (refuse_buffers) return std::unexpected(std::make_error_code(std::errc::permission_denied));
    return System::set_send_buffer_size(fd, bytes);
  }
  SysResult<> set_v6_only(int fd) override {
    // Unlike a refused buffer size, this refusal must make the whole bind fail, with the error's
    // own text as the message.
    if (refuse_v6_only) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    return System::set_v6_only(fd);
  }
  SysResult<Endpoint> local_address(int fd) override {
    // The kernel is asked first, so a genuine failure passes through unchanged and the address
    // part stays true. Only the port can then disagree with what was asked for.
    auto real = System::local_address(fd);
    if (real && report_port) real->port(*report_port);
    return real;
  }
};

// Captures the "veyra::udp" records of one test.
struct CapturedLog {
  bool contains(const std::string& text) const {
    // Matches a part of a message, so callers can give just the stable piece of a record's text.
    for (const auto& message : capture.messages("veyra::udp")) {
      if (message.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // The tests create a CapturedLog before the action whose records they read, since the capture
  // begins with this member's construction.
  quorvel::log::Capture capture{{"veyra::udp", quorvel::log::Level::trace}};
};

struct BindCase {
  std::string name;
  std::string address;
  std::uint16_t port;
  // The port that ScriptedSystem claims was bound; nullopt leaves the kernel's answer alone.
  std::optional<std::uint16_t> reported;
  bool refuse_buffers;
  bool refuse_v6_only;
  std::optional<std::string> error;  // the failure's text; success when empty
  // Text the log must contain. With nullopt the log is not checked at all, which does not mean
  // that nothing was logged.
  std::optional<std::string> logged;
};

TEST(UdpSocketBind, TheSystemsAnswersBecomeTheseResultsAndTexts) {
  // Port 0 leaves the choice to the system, so a reported 5001 is accepted; asked for 5000, the
  // same 5001 is an error that names both ports. Refused buffer sizes are only logged and the bind
  // still succeeds.
  const BindCase cases[] = {
      {"any port", "0.0.0.0", 0, 5001, false, false, std::nullopt, std::nullopt},
      {"v4 fixed port moved", "127.0.0.1", 5000, 5001, false, false,
       "wrong port bound: V4: wanted: 5000 got 5001", std::nullopt},
      {"v6 fixed port moved", "::1", 5000, 5001, false, false,
       "wrong port bound: V6: wanted: 5000 got 5001", std::nullopt},
      {"buffers refused", "127.0.0.1", 0, std::nullopt, true, false, std::nullopt,
       "failed to set recv_buffer_size to 7340032: Os { code: 13, kind: other, message: "
       "\"Permission denied\" }"},
      {"v6 only refused", "::1", 0, std::nullopt, false, true, "Invalid argument", std::nullopt},
  };
  rt::Runtime runtime(1, 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedLog log;
    // Declared before the state, so it is destroyed after it: the state is bound through this
    // object and must not outlive it.
    ScriptedSystem system;
    system.report_port = c.reported;
    system.refuse_buffers = c.refuse_buffers;
    system.refuse_v6_only = c.refuse_v6_only;
    auto state = SocketState::bind(runtime.executor(),
                                   Endpoint(asio::ip::make_address(c.address), c.port), system);
    if (c.error) {
      ASSERT_FALSE(state.has_value());
      EXPECT_EQ(state.error().message, *c.error);
    } else {
      ASSERT_TRUE(state.has_value()) << state.error().message;
      EXPECT_TRUE(state->connected());
    }
    // The one row with a log text refuses both buffer sizes, so the send buffer's message is
    // expected too: a refused receive buffer must not stop the attempt on the other.
    if (c.logged) {
      EXPECT_TRUE(log.contains(*c.logged));
      EXPECT_TRUE(log.contains("failed to set send_buffer_size to 7340032"));
    }
  }
}

// Uses a real free port rather than a made-up one, because the last step binds it again to show
// that the failed attempt left nothing holding it.
TEST(UdpSocketBind, AWrongPortErrorIsOfKindOtherAndClosesTheHalfMadeSocket) {
  rt::Runtime runtime(1, 1);
  // Take a free port, then ask for exactly it while the system claims another.
  auto probe = UdpSocket::bind(runtime.executor(), loopback());
  ASSERT_TRUE(probe.has_value());
  auto port = (*probe)->local_addr()->port();
  // Resets the pointer inside the result, which drops the probe socket. The port has to be free
  // before the next bind asks for it.
  probe->reset();
  ScriptedSystem system;
  // Any port other than the one asked for will do. For 65535 the sum wraps to 0, which still
  // differs.
  system.report_port = static_cast<std::uint16_t>(port + 1);
  auto state = SocketState::bind(runtime.executor(), loopback(port), system);
  ASSERT_FALSE(state.has_value());
  EXPECT_EQ(state.error().kind, ErrorKind::other);
  // The half-made socket let the port go.
  EXPECT_TRUE(UdpSocket::bind(runtime.executor(), loopback(port)).has_value());
}

// ---- batched I/O through the socket ----

TEST(UdpSocketBatches, TenSegmentsWithEcnArriveAsOneCoalescedReadWithTheirDestination) {
  rt::Runtime runtime;
  auto receiver = UdpSocket::bind(runtime.executor(), loopback());
  auto sender = UdpSocket::bind(runtime.executor(), loopback());
  ASSERT_TRUE(receiver && sender);
  auto to = *(*receiver)->local_addr();
  // The batch below has 10 segments, so a smaller limit would make the send fail for a reason this
  // test is not about.
  EXPECT_GE((*sender)->max_gso_segments(), 10u);
  EXPECT_GT((*receiver)->gro_segments(), 1u);
  EXPECT_FALSE((*sender)->may_fragment());

  // 10,000 bytes cut into segments of 1000 give the 10 datagrams of one batch.
  std::vector<std::uint8_t> contents(10'000, 0x5a);
  // The lambda takes everything as parameters and captures nothing. A coroutine's frame keeps its
  // parameters, but captures would live in the closure, a temporary that is gone before the task
  // has run.
  auto outcome =
      run_limited(runtime,
                  [](std::shared_ptr<UdpSocket> from, std::shared_ptr<UdpSocket> at, Endpoint to,
                     std::vector<std::uint8_t> contents) -> rt::Task<Result<RecvMeta>> {
                    UdpSender sending(from);
                    auto sent = co_await sending.send(
                        Transmit{to, quorvel::udp_io::Ecn::ect1, contents, 1000, std::nullopt});
                    if (!sent) co_return std::unexpected(sent.error());
                    // Four buffers, though one should do: if the segments were not coalesced, the
                    // read has room to show it as more than one entry.
                    ReceiveBuffers buffers;
                    auto n = co_await at->recv_quic(buffers.spans, buffers.meta);
                    if (!n) co_return std::unexpected(n.error());
                    // Turns a wrong entry count into an error that carries the number, so the
                    // assertion outside prints it instead of just failing.
                    if (*n != 1)
                      co_return std::unexpected(
                          IoError{ErrorKind::other, {}, "entries: " + std::to_string(*n)});
                    co_return buffers.meta[0];
                  }(*sender, *receiver, to, contents));
  ASSERT_TRUE(outcome.has_value());
  ASSERT_TRUE(outcome->has_value()) << (*outcome).error().message;
  auto meta = **outcome;
  EXPECT_EQ(meta.len, 10'000u);
  // The stride is the size of one segment within the buffer: 10,000 bytes at a stride of 1000 are
  // the 10 datagrams that were sent.
  EXPECT_EQ(meta.stride, 1000u);
  EXPECT_EQ(meta.ecn, quorvel::udp_io::Ecn::ect1);
  EXPECT_EQ(meta.dst_ip, asio::ip::make_address("127.0.0.1"));
  EXPECT_EQ(meta.addr, *(*sender)->local_addr());
}

TEST(UdpSocketBatches, ABatchOfTooManySegmentsFailsToTheCallerWithoutMarkingTheSocketBroken) {
  rt::Runtime runtime;
  auto socket = UdpSocket::bind(runtime.executor(), loopback());
  ASSERT_TRUE(socket.has_value());
  auto to = *(*socket)->local_addr();
  // 129 segments of 100 bytes, 12,900 bytes in one batch, which the test expects to be refused as
  // an invalid argument.
  std::vector<std::uint8_t> contents(129 * 100, 1);
  auto outcome = run_limited(
      runtime,
      [](std::shared_ptr<UdpSocket> socket, Endpoint to,
         std::vector<std::uint8_t> contents) -> rt::Task<std::pair<Result<>, Result<>>> {
        // One sender makes both sends, so the second also shows that a refused batch leaves the
        // sender usable.
        UdpSender sender(socket);
        auto refused =
            co_await sender.send(Transmit{to, std::nullopt, contents, 100, std::nullopt});
        auto next = co_await sender.send(datagram(to, "after"));
        co_return std::pair{refused, next};
      }(*socket, to, contents));
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(outcome->first.has_value());
  EXPECT_EQ(outcome->first.error().code, std::errc::invalid_argument);
  EXPECT_FALSE((*socket)->is_broken());
  EXPECT_TRUE(outcome->second.has_value());
  // The first text to arrive is the later datagram, so no piece of the refused batch was delivered
  // ahead of it.
  auto received = run_limited(runtime, receive_text(*socket));
  ASSERT_TRUE(received && *received);
  EXPECT_EQ(**received, "after");
}

// ---- sockets destroyed by the kernel ----

TEST(UdpSocketRebinding, ASocketKilledBeforeAReceiveComesBackOnTheSamePortAndReceives) {
  rt::Runtime runtime;
  auto socket = UdpSocket::bind(runtime.executor(), loopback());
  auto peer = UdpSocket::bind(runtime.executor(), loopback());
  ASSERT_TRUE(socket && peer);
  auto address = *(*socket)->local_addr();
  // Read before the kill, so the rebind that the receive makes counts as later than this value and
  // the peer's send can wait for it.
  auto seen = (*socket)->rebind_attempts();
  kill_socket(address);

  // The receive meets ECONNABORTED and rebinds before it waits; the peer's datagram
  // reaches it only on the old port.
  EXPECT_EQ(received_from_peer(runtime, *socket, *peer, address, "hello", seen), "hello");
  EXPECT_EQ(*(*socket)->local_addr(), address);
  EXPECT_FALSE((*socket)->is_broken());
}

TEST(UdpSocketRebinding, ASocketKilledBeforeASendRebindsAndSendsFromTheSamePort) {
  rt::Runtime runtime;
  auto socket = UdpSocket::bind(runtime.executor(), loopback());
  auto peer = UdpSocket::bind(runtime.executor(), loopback());
  ASSERT_TRUE(socket && peer);
  auto address = *(*socket)->local_addr();
  kill_socket(address);
  // Without the rebind the kernel would send this from a new random port.
  auto sent = run_limited(runtime, send_text(*socket, *(*peer)->local_addr(), "from the old port"));
  ASSERT_TRUE(sent && *sent) << (sent ? sent->error().message : "timed out");
  auto outcome =
      run_limited(runtime, [](std::shared_ptr<UdpSocket> peer) -> rt::Task<Result<RecvMeta>> {
        // Receives by hand instead of through receive_text, which gives back only the text: the
        // source address is what proves that the port was kept.
        ReceiveBuffers buffers(1);
        auto n = co_await peer->recv_quic(buffers.spans, buffers.meta);
        if (!n) co_return std::unexpected(n.error());
        co_return buffers.meta[0];
      }(*peer));
  ASSERT_TRUE(outcome && *outcome);
  EXPECT_EQ((*outcome)->addr, address);
  // And the socket still receives there.
  EXPECT_EQ(received_from_peer(runtime, *socket, *peer, address, "back"), "back");
}

TEST(UdpSocketRebinding, APortTakenMeanwhileAnswersAddressInUseUntilItIsReleased) {
  rt::Runtime runtime;
  // Keeps the retry from coming due by itself, so the test alone decides when the socket may try
  // to bind again.
  rt::ManualClock clock;
  auto socket = UdpSocket::bind(runtime.executor(), loopback(),
                                UdpSocket::Options{&System::real(), nullptr, &clock});
  auto peer = UdpSocket::bind(runtime.executor(), loopback());
  ASSERT_TRUE(socket && peer);
  auto address = *(*socket)->local_addr();
  kill_socket(address);
  // Possible only because the kill freed the port. From here the socket's own rebind meets a port
  // in use.
  auto squatter = UdpSocket::bind(runtime.executor(), address);
  ASSERT_TRUE(squatter.has_value());

  auto refused = run_limited(runtime, receive_text(*socket));
  ASSERT_TRUE(refused.has_value());
  ASSERT_FALSE(refused->has_value());
  EXPECT_EQ(refused->error().kind, ErrorKind::address_in_use);
  EXPECT_TRUE((*socket)->is_broken());

  // The port is released before the clock moves. The other way round, a retry could come due while
  // the port is still taken and fail again.
  squatter->reset();
  clock.advance(rebind_retry_interval);
  EXPECT_EQ(received_from_peer(runtime, *socket, *peer, address, "released",
                               (*socket)->rebind_attempts()),
            "released");
}

// The real kernel, whose binds fail while `refuse` is set; counts the binds asked for.
class CountedBind : public System {
 public:
  // Atomic, like the counter, because the test thread changes or reads it while binds may run on
  // the runtime's threads.
  std::atomic<bool> refuse{false};
  std::atomic<int> binds{0};
  SysResult<> bind(int fd, const Endpoint& address) override {
    // Counted before the refusal, so refused binds are included; the pacing checks rely on that.
    ++binds;
    if (refuse) return std::unexpected(std::make_error_code(std::errc::address_in_use));
    return System::bind(fd, address);
  }
};

// Counts binds to tell a real attempt from a repeated error, since both give the caller the same
// answer. Counting from the forced rebind, the first receive makes one bind, the refused retry a
// second and the successful one a third.
TEST(UdpSocketRebinding, AFailedRebindIsTriedAgainOnlyOnceItsPaceHasPassedOnTheSocketsClock) {
  rt::Runtime runtime;
  rt::ManualClock clock;
  CountedBind system;
  auto socket =
      UdpSocket::bind(runtime.executor(), loopback(), UdpSocket::Options{&system, nullptr, &clock});
  auto peer = UdpSocket::bind(runtime.executor(), loopback());
  ASSERT_TRUE(socket && peer);
  auto address = *(*socket)->local_addr();
  system.refuse = true;
  ASSERT_FALSE((*socket)->rebind().has_value());
  // A forced rebind sets no pace: the first operation after it tries at once.
  const int forced = system.binds;
  auto refused = run_limited(runtime, receive_text(*socket));
  ASSERT_TRUE(refused && !*refused);
  EXPECT_EQ(refused->error().kind, ErrorKind::address_in_use);
  EXPECT_EQ(system.binds, forced + 1);

  // Until the pace has passed every operation gets the same error without a bind.
  for (int round = 0; round < 100; ++round) {
    // 100 rounds with a receive and a send each make 200 operations, all without a bind. The
    // manual clock stands still, so the loop may take any real time without the pace running out.
    auto again = run_limited(runtime, receive_text(*socket));
    ASSERT_TRUE(again && !*again);
    EXPECT_EQ(again->error(), refused->error());
    auto send = run_limited(runtime, send_text(*socket, *(*peer)->local_addr(), "lost"));
    ASSERT_TRUE(send && !*send);
    EXPECT_EQ(send->error(), refused->error());
  }
  EXPECT_EQ(system.binds, forced + 1);
  auto due = start(runtime, (*socket)->retry_due());
  // Waits until the task really sleeps until the expected time. Advancing earlier could move the
  // clock before the wait has begun and leave it with a later deadline.
  ASSERT_TRUE(clock.wait_for_sleepers(clock.now() + rebind_retry_interval));
  // Stops one millisecond short, where the wait must still be pending; the last millisecond then
  // has to end it. Together the two steps pin the interval exactly.
  clock.advance(rebind_retry_interval - std::chrono::milliseconds(1));
  ASSERT_TRUE(clock.settle());
  EXPECT_EQ(due.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  clock.advance(std::chrono::milliseconds(1));
  auto came = finish(due);
  ASSERT_TRUE(came.has_value()) << "the retry never came due";
  EXPECT_FALSE(*came);

  // Due, the next operation binds again: still refused, then paced anew; released, it binds.
  auto once_more = run_limited(runtime, receive_text(*socket));
  ASSERT_TRUE(once_more && !*once_more);
  EXPECT_EQ(system.binds, forced + 2);
  system.refuse = false;
  // The refused retry started a new interval, so a full one has to pass again before the socket
  // binds, even though the port is no longer refused.
  clock.advance(rebind_retry_interval);
  EXPECT_EQ(
      received_from_peer(runtime, *socket, *peer, address, "paced", (*socket)->rebind_attempts()),
      "paced");
  EXPECT_EQ(system.binds, forced + 3);
  EXPECT_FALSE((*socket)->is_broken());
}

TEST(UdpSocketRebinding, AForcedRebindIgnoresThePaceAndWakesAWaitForTheRetry) {
  rt::Runtime runtime;
  rt::ManualClock clock;
  CountedBind system;
  auto socket =
      UdpSocket::bind(runtime.executor(), loopback(), UdpSocket::Options{&system, nullptr, &clock});
  ASSERT_TRUE(socket.has_value());
  auto address = *(*socket)->local_addr();
  system.refuse = true;
  ASSERT_FALSE((*socket)->rebind().has_value());
  // This failing receive is what starts the pace; the forced rebind before it sets none, and there
  // would be no retry to wait for.
  ASSERT_FALSE(run_limited(runtime, receive_text(*socket))->has_value());
  auto due = start(runtime, (*socket)->retry_due());
  // The wait must be asleep before the rebind below. The clock is never advanced in this test, so
  // only the forced rebind can end it.
  ASSERT_TRUE(clock.wait_for_sleepers(clock.now() + rebind_retry_interval));

  // The network came back and the owner forced a rebind before the pace ran out.
  system.refuse = false;
  ASSERT_TRUE((*socket)->rebind().has_value());
  auto came = finish(due);
  ASSERT_TRUE(came.has_value()) << "the wait outlived the forced rebind";
  EXPECT_FALSE(*came);
  EXPECT_FALSE((*socket)->is_broken());
  EXPECT_EQ(*(*socket)->local_addr(), address);
}

// A kernel whose next bind is held until the test lets it go, and then fails.
class HeldBind : public System {
 public:
  // Blocks the calling thread while held, so a test must make that call from a thread of its own.
  // Waiting on the condition variable gives up the mutex, which lets release() get in.
  SysResult<> bind(int fd, const Endpoint& address) override {
    std::unique_lock lock(mutex_);
    // Unarmed binds go to the real kernel: the first bind that creates the socket, and those that
    // follow the held one.
    if (!armed_) return System::bind(fd, address);
    // Disarms itself, so just one bind is held and the rebind that the woken tasks make can
    // succeed.
    armed_ = false;
    entered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
    return std::unexpected(std::make_error_code(std::errc::address_not_available));
  }
  void arm() {
    std::lock_guard lock(mutex_);
    armed_ = true;
  }
  void wait_entered() {
    std::unique_lock lock(mutex_);
    // The flag is tested as well as the signal, so this returns at once if the bind was entered
    // before the call.
    changed_.wait(lock, [&] { return entered_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  // The last two flags are never cleared, so one object stages one hold. After release(), a bind
  // armed again would fail without being held.
  bool armed_ = false, entered_ = false, released_ = false;
};

TEST(UdpSocketRebinding, TwoSendersAndAReceiverWaitingDuringAFailedRebindAllResume) {
  rt::Runtime runtime(3, 1);
  HeldBind system;
  auto socket =
      UdpSocket::bind(runtime.executor(), loopback(), UdpSocket::Options{&system, nullptr});
  ASSERT_TRUE(socket.has_value());
  auto address = *(*socket)->local_addr();

  system.arm();
  // Runs on a separate thread because the held bind blocks it until release(), which this test
  // thread has to call.
  std::thread rebinding([&] { EXPECT_FALSE((*socket)->rebind().has_value()); });
  // Only once the bind is entered is the rebind surely under way. Tasks started earlier could
  // finish on the old socket and never wait.
  system.wait_entered();
  // The rebind holds the write lock now: all three park on it.
  auto receiving = start(
      runtime, [](std::shared_ptr<UdpSocket> socket) -> rt::Task<Result<std::vector<std::string>>> {
        std::vector<std::string> texts;
        ReceiveBuffers buffers;
        // The two datagrams may come in one read or in two, so it reads until both texts are there
        // and sorts them, as their order is not fixed either.
        while (texts.size() < 2) {
          auto n = co_await socket->recv_quic(buffers.spans, buffers.meta);
          if (!n) co_return std::unexpected(n.error());
          for (std::size_t i = 0; i < *n; ++i) texts.push_back(buffers.text(i));
        }
        std::sort(texts.begin(), texts.end());
        co_return texts;
      }(*socket));
  // Both senders address the socket itself, so the receiver waiting on the same socket gets their
  // texts.
  auto first = start(runtime, send_text(*socket, address, "first"));
  auto second = start(runtime, send_text(*socket, address, "second"));
  // Releases the bind only after all three are parked. Posting between checks hands the thread
  // back to the executor, so the tasks being waited for can run.
  ASSERT_TRUE(run_limited(runtime, [](std::shared_ptr<UdpSocket> socket) -> rt::Task<bool> {
    // The parked count is a test seam; the waits themselves are the code under test.
    while (socket->parked_ForTest() < 3)
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_return true;
  }(*socket)));
  // Must come before the join: the rebinding thread stays inside the held bind until then, and
  // joining first would hang.
  system.release();
  rebinding.join();

  // The failed attempt woke everyone; the first to go on rebinds for real.
  auto sent_first = finish(first);
  auto sent_second = finish(second);
  ASSERT_TRUE(sent_first && *sent_first)
      << (sent_first ? sent_first->error().message : "timed out");
  ASSERT_TRUE(sent_second && *sent_second)
      << (sent_second ? sent_second->error().message : "timed out");
  auto received = finish(receiving);
  ASSERT_TRUE(received && *received) << (received ? received->error().message : "timed out");
  EXPECT_EQ(**received, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(*(*socket)->local_addr(), address);
}

TEST(UdpSocketRebinding, AReceiveCancelledWhileItsWakeUpIsQueuedEndsInsteadOfWaitingAgain) {
  rt::Runtime runtime;
  HeldBind system;
  auto socket =
      UdpSocket::bind(runtime.executor(), loopback(), UdpSocket::Options{&system, nullptr});
  ASSERT_TRUE(socket.has_value());
  system.arm();
  std::thread rebinding([&] { EXPECT_FALSE((*socket)->rebind().has_value()); });
  system.wait_entered();

  // The receive runs on a context that only this thread drives, so the rebind's wake-up of
  // it stays queued there while the cancellation comes: no wait is pending to cancel.
  asio::io_context receiving_context;
  // Keeps the context from stopping when it has no handler left to run, as happens while the
  // receive is parked; a stopped context would run nothing later on.
  auto work = asio::make_work_guard(receiving_context);
  asio::cancellation_signal stop;
  std::optional<Result<std::string>> received;
  auto receive = [](std::shared_ptr<UdpSocket> socket) -> rt::Task<Result<std::string>> {
    // As the endpoint's receive loop does: a cancellation is answered with a value.
    co_await asio::this_coro::throw_if_cancelled(false);
    co_return co_await receive_text(socket);
  };
  asio::co_spawn(receiving_context, receive(*socket),
                 asio::bind_cancellation_slot(
                     stop.slot(), [&](std::exception_ptr error, Result<std::string> result) {
                       // An exception leaves the result empty, so it counts as not having ended
                       // properly and fails the test.
                       if (!error) received = std::move(result);
                     }));
  // Drives the context in slices of at most 50 ms, so the loop looks at the result and the
  // deadline even when no handler comes. It uses real time, as a limit on a hang.
  auto run_until_received = [&](std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!received && std::chrono::steady_clock::now() < deadline)
      receiving_context.run_one_for(std::chrono::milliseconds(50));
  };
  // Runs the receive up to the point where it waits for the rebind, without blocking this thread.
  receiving_context.poll();
  EXPECT_EQ((*socket)->parked_ForTest(), 1u) << "the receive did not wait for the rebind";
  system.release();
  // After the join the failed rebind has ended and its wake-up is queued, but this thread has not
  // run the context since. The cancellation therefore falls between wake-up and resumption.
  rebinding.join();
  stop.emit(asio::cancellation_type::terminal);
  run_until_received(std::chrono::seconds(5));
  // Recorded before the shutdown, which also ends the receive and would hide one that ignored the
  // cancellation.
  const bool ended_when_cancelled = received.has_value();
  // Whatever happened, the receive ends with the socket, before its context goes.
  (*socket)->shut_down();
  run_until_received(std::chrono::seconds(5));

  ASSERT_TRUE(ended_when_cancelled) << "the cancelled receive went on waiting";
  ASSERT_FALSE(received->has_value());
  EXPECT_EQ(received->error().kind, ErrorKind::cancelled);
}

TEST(UdpSocketRebinding, TwoTasksThatSeeTheSocketBrokenRebindItOnce) {
  rt::Runtime runtime;
  auto socket = UdpSocket::bind(runtime.executor(), loopback());
  ASSERT_TRUE(socket.has_value());
  auto address = *(*socket)->local_addr();
  kill_socket(address);
  // The first send meets ECONNABORTED and rebinds; the second finds the socket whole.
  auto seen = (*socket)->rebind_attempts();
  // Each send is finished before the next starts, so the second can only see what the first has
  // repaired.
  ASSERT_TRUE(run_limited(runtime, send_text(*socket, address, "one"))->has_value());
  ASSERT_TRUE(run_limited(runtime, send_text(*socket, address, "two"))->has_value());
  EXPECT_EQ((*socket)->rebind_attempts(), seen + 1);
}

TEST(UdpSocketRebinding, ForcedRebindKeepsTheAddressAndPortAndWakesAWaitingReceive) {
  rt::Runtime runtime;
  auto socket = UdpSocket::bind(runtime.executor(), loopback());
  auto peer = UdpSocket::bind(runtime.executor(), loopback());
  ASSERT_TRUE(socket && peer);
  auto address = *(*socket)->local_addr();
  // The receive is only started, not known to be waiting yet. It may meet the socket before,
  // during or after the rebind, and has to get the text in each case.
  auto receiving = start(runtime, receive_text(*socket));
  ASSERT_TRUE((*socket)->rebind().has_value());
  EXPECT_EQ(*(*socket)->local_addr(), address);
  // Sent after the rebind has returned, so the datagram cannot land in the old kernel socket and
  // be lost with it.
  ASSERT_TRUE(run_limited(runtime, send_text(*peer, address, "after rebind"))->has_value());
  auto received = finish(receiving);
  ASSERT_TRUE(received && *received) << (received ? received->error().message : "timed out");
  EXPECT_EQ(**received, "after rebind");
}

TEST(UdpSocketLifetime, AShutDownSocketFailsAsClosedWithItsLastValuesAndLogsIt) {
  rt::Runtime runtime;
  auto socket = UdpSocket::bind(runtime.executor(), loopback());
  ASSERT_TRUE(socket.has_value());
  // Taken while the socket is open, to compare with what it answers after the shutdown, when it no
  // longer has an address to give.
  auto gso = (*socket)->max_gso_segments();
  auto gro = (*socket)->gro_segments();
  auto receiving = start(runtime, receive_text(*socket));
  CapturedLog log;
  (*socket)->shut_down();
  // The pending receive has to end with an error; left waiting, it would run into the time limit
  // and give no result.
  auto received = finish(receiving);
  ASSERT_TRUE(received && !*received);
  EXPECT_EQ(received->error().message, "socket closed");
  EXPECT_EQ(received->error().kind, ErrorKind::broken_pipe);
  EXPECT_TRUE(log.contains("socket closed"));
  EXPECT_EQ((*socket)->local_addr().error(), IoError::socket_closed());
  EXPECT_FALSE((*socket)->rebind().has_value());
  EXPECT_EQ((*socket)->max_gso_segments(), gso);
  EXPECT_EQ((*socket)->gro_segments(), gro);
  EXPECT_FALSE((*socket)->may_fragment());
}

TEST(UdpSocketLifetime, ADroppedSocketLetsItsPortGoAtOnceOrThroughTheBlockingPool) {
  // One blocking thread: a job posted after the close runs only once the close has ended
  // (with more, a free thread ran it while another still closed the socket).
  rt::Runtime runtime(2, 1);
  for (bool pool : {false, true}) {
    SCOPED_TRACE(pool ? "blocking pool" : "on the spot");
    auto socket = UdpSocket::bind(
        runtime.executor(), loopback(),
        UdpSocket::Options{&System::real(), pool ? &runtime.blocking_pool() : nullptr});
    ASSERT_TRUE(socket.has_value());
    auto address = *(*socket)->local_addr();
    // Drops the test's reference, and no task was started that could hold another, so the socket
    // is destroyed here.
    socket->reset();
    // Through the pool the port may still be held when reset() returns. Without this wait the bind
    // below would race with the close.
    if (pool) {
      // Whatever ran on the pool before this has ended once this has.
      std::promise<void> drained;
      asio::post(runtime.blocking_pool(), [&] { drained.set_value(); });
      quorvel::sys::testing::get_within(drained.get_future(), "the blocking pool's drain");
    }
    // Binding the very same address and port is the proof that the old socket has let them go.
    EXPECT_TRUE(UdpSocket::bind(runtime.executor(), address).has_value());
  }
}

}  // namespace
}  // namespace veyra::udp
