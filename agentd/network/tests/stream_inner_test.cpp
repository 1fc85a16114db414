/*
 * Plays the device's side of a stream over an in-memory duplex while the daemon's stream handler
 * serves the other side, and checks the frames that come back. A stream opens with Hello, answered
 * by the host's Hello, then StreamOpen, answered by a response with an empty id; requests follow
 * and are answered in order. A failure ends the stream with one ProtocolError frame, after which
 * the host finishes its sending half. Timeouts of the host are driven by a manual clock, while the
 * tests' own waits use the real one so that a hang ends the test. The slow-start tests put the
 * daemon on the real clock as well.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string_view>
#include <thread>

#include "agentd/network/stream_inner.hpp"
#include "network_fixture.hpp"
#include "quorvel/rt/timeout.hpp"
#include "quorvel/sys/bounded_wait.hpp"
#include "wyr_protocol/memory_stream.hpp"

namespace agentd::network {
namespace {

using agentd::types::Result;
using quorvel::sys::testing::get_within;
using namespace std::chrono_literals;
using testing::kOperator;
using testing::kStranger;
using testing::kViewer;
using wyr_protocol::Frame;
using wyr_protocol::Hello;
using wyr_protocol::MemoryStream;
using wyr_protocol::ProtocolError;
using wyr_protocol::RpcRequest;
using wyr_protocol::RpcResponse;
using wyr_protocol::StreamOpen;

// The frame limit offered unless a test picks another. The host's Hello repeats an acceptable
// offer, which is why host_hello() has the same default.
constexpr std::uint32_t kOffer = 65'536;

Frame hello(std::uint32_t limit = kOffer, std::uint32_t major = 1) {
  return Hello{major, 0, "device-instance", limit};
}
Frame open_kind(std::int32_t kind) {
  return StreamOpen{kind, "", "", 0, std::nullopt, false};
}
Frame request(std::string rpc_id, std::string method, std::string body = "",
              std::uint32_t timeout_ms = 5'000) {
  return RpcRequest{std::move(rpc_id), std::move(method), std::move(body), timeout_ms};
}
// A successful response leaves both error fields empty. Opening is acknowledged in this form too,
// with an empty id and the body "null".
Frame answer(std::string rpc_id, std::string body) {
  return RpcResponse{std::move(rpc_id), std::move(body), "", ""};
}
Frame failure(std::string code, std::string message) {
  return ProtocolError{std::move(code), std::move(message)};
}

// One stream served the way the connection's stream task serves it: the failure goes out
// as the last frame, then the host finishes its sending half.
class StreamTest : public testing::NetworkTest {
 protected:
  // Resetting the client ends the connection under the host, so a handler still waiting for a
  // frame can return. Its end is awaited before the base class tears down, because the coroutine
  // uses the daemon and members of this fixture. The future is not valid if nothing was served or
  // its result was already taken.
  void TearDown() override {
    client().reset();
    if (served_.valid()) (void)get_within(served_, "the stream's end");
    NetworkTest::TearDown();
  }

  MemoryStream& client() { return duplex_.second; }

  // A new duplex and reader for the next stream; the previous stream must be served.
  void fresh_duplex() {
    // Assigning into the existing pair keeps duplex_.first at the same address, so the two server
    // halves built on it need not be remade.
    duplex_ = wyr_protocol::make_memory_duplex();
    reader_ = std::make_unique<wyr_protocol::FrameReader<MemoryStream>>(duplex_.second);
  }

  // The daemon is opened first because the coroutine passes daemon_ on. Each stream gets a new
  // rate limit, and replacing the old one is allowed only when the previous stream has ended,
  // since the handler holds a reference to it.
  void serve(const std::string& device) {
    daemon();
    rate_limit_ = std::make_unique<RateLimit>(daemon().clock());
    // The device is captured by value because the coroutine outlives this call. Finishing the
    // sending half happens after success and failure alike; without it rest() would wait for its
    // timeout rather than see the end.
    served_ = asio::co_spawn(
        asio::make_strand(runtime_->executor()),
        [this, device]() -> quorvel::rt::Task<Result<>> {
          auto serving = stream_inner(server_send_, server_receive_, daemon_, device, *rate_limit_);
          auto result = co_await std::move(serving);
          if (!result) {
            auto sending = send_protocol_error(server_send_, result.error(), daemon_->clock());
            (void)co_await std::move(sending);
          }
          duplex_.first.finish();
          co_return result;
        },
        asio::use_future);
  }

  // Writes with the protocol's maximum, not the negotiated limit. A test can therefore send a
  // frame larger than agreed and leave it to the host to refuse it.
  void send(const Frame& frame) {
    auto written = await(wyr_protocol::write_frame(client(), frame, wyr_protocol::kMaxFrameBytes));
    ASSERT_TRUE(written);
  }
  void send_bytes(std::string bytes) { ASSERT_FALSE(await(client().write_all(std::move(bytes)))); }

  // The host's next frame; nothing once the host finished its half (or after 10 real seconds).
  std::optional<Frame> next() {
    // The wait is on the real clock: the daemon's manual clock moves only when a test advances it,
    // so a timeout on it would not fire by itself. End of stream, a read error and a timeout all
    // come back as nothing.
    auto reading = reader_->read_frame(wyr_protocol::kMaxFrameBytes);
    auto frame =
        await(quorvel::rt::with_timeout(quorvel::rt::steady_clock(), 10s, std::move(reading)));
    if (!frame || !*frame) return std::nullopt;
    return std::move(**frame);
  }
  // Every frame until the host finishes.
  std::vector<Frame> rest() {
    std::vector<Frame> frames;
    while (auto frame = next()) frames.push_back(std::move(*frame));
    return frames;
  }

  Frame host_hello(std::uint32_t limit = kOffer) {
    return Hello{1, 0, daemon().hub().service_instance(), limit};
  }
  // Takes the stream through both opening steps, so the next frame the host expects is a request.
  void open_rpc(const std::string& device = kViewer) {
    serve(device);
    send(hello());
    EXPECT_EQ(next(), host_hello());
    send(open_kind(1));
    EXPECT_EQ(next(), answer("", "null"));
  }

  // Must stay ahead of the halves and the reader: members are initialized in declaration order,
  // and those are built from this pair.
  std::pair<MemoryStream, MemoryStream> duplex_ = wyr_protocol::make_memory_duplex();
  SendHalfOver<MemoryStream> server_send_{duplex_.first};
  ReceiveHalfOver<MemoryStream> server_receive_{duplex_.first};
  // Remade with the duplex: a reader keeps bytes it buffered from its stream.
  std::unique_ptr<wyr_protocol::FrameReader<MemoryStream>> reader_ =
      std::make_unique<wyr_protocol::FrameReader<MemoryStream>>(duplex_.second);
  std::unique_ptr<RateLimit> rate_limit_;
  std::future<Result<>> served_;
};

TEST_F(StreamTest, OpeningAndRequestsGiveTheirExactFrames) {
  serve(kViewer);
  // An offer above the protocol's maximum is not refused; the host answers with its own maximum
  // and that becomes the limit.
  send(hello(2'000'000));
  EXPECT_EQ(next(), host_hello(wyr_protocol::kMaxFrameBytes));
  send(open_kind(1));
  EXPECT_EQ(next(), answer("", "null"));

  send(request("r1", "Ping", "not json"));
  EXPECT_EQ(next(), answer("r1", "null"));
  // An unknown method is answered under its request id and the stream goes on, unlike the failures
  // that end it.
  send(request("r2", "Teleport"));
  EXPECT_EQ(next(), (Frame(RpcResponse{"r2", "", "unsupported", "Unknown method."})));

  // Back to back, the same identifier twice: answered in order, each with its own.
  send(request("r3", "GetCapabilities"));
  send(request("r3", "Ping"));
  send(request("r4", "ListProcesses"));
  EXPECT_EQ(
      next(),
      answer("r3", R"(["io_resume_offsets_v1","io_lease_replace_v1","io_ndjson_records_v1"])"));
  EXPECT_EQ(next(), answer("r3", "null"));
  EXPECT_EQ(next(), answer("r4", "[]"));

  // Finishing between two frames still counts as an incomplete frame, so the stream's result is an
  // error even though the earlier requests were answered.
  client().finish();
  EXPECT_EQ(rest(),
            std::vector<Frame>{failure("protocol_error", "Malformed or incomplete frame.")});
  auto result = get_within(served_, "the stream's end");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "protocol_error");
}

// A length-delimited field of a message's encoding (short texts only).
std::string text_field(int number, std::string_view text) {
  // Below 128 the length fits in a single varint byte, which is all the next statement writes.
  EXPECT_LT(text.size(), 128u);
  // The first byte is the field number shifted left by three, with wire type 2 for
  // length-delimited data: field 2 gives 0x12 and field 3 gives 0x1a.
  return std::string{static_cast<char>(number << 3 | 2), static_cast<char>(text.size())} +
         std::string(text);
}
// A whole frame: the big-endian length of type byte and payload, the type, the payload.
std::string frame_bytes(char type, const std::string& payload) {
  // The length counts the type byte but not its own four bytes. The acknowledgement's payload,
  // 0x12 0x04 and "null", has 6 bytes, so its length is 7 and the frame starts 00 00 00 07.
  const auto length = static_cast<std::uint32_t>(payload.size() + 1);
  return std::string{static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                     static_cast<char>(length >> 8), static_cast<char>(length)} +
         type + payload;
}

TEST_F(StreamTest, OpeningAndItsEndAreTheseBytesOnTheWire) {
  serve(kViewer);
  send(hello(4'096));
  send(open_kind(1));
  // The empty id is deliberate: it makes the host fail and finish, which gives the byte sequence a
  // definite end.
  send(request("", "Ping"));
  std::string received;
  for (;;) {
    char chunk[4'096];
    auto reading = client().read_some(asio::buffer(chunk));
    auto done =
        await(quorvel::rt::with_timeout(quorvel::rt::steady_clock(), 10s, std::move(reading)));
    if (!done) break;
    auto [error, count] = *done;
    // Appended before the error is looked at, because the read that reports the end may also
    // deliver the last bytes.
    received.append(chunk, count);
    if (error) break;
  }
  // Hello: major 1, minor 0 (a default, so absent), the service instance, the limit 4096
  // as a varint; the acknowledgement carries only body_json "null".
  const std::string instance = daemon().hub().service_instance();
  // In the Hello, 0x20 is the key of field 4 as a varint. 4096 is 32 times 128, so its low seven
  // bits are zero and are written as 0x80 with the continuation bit, followed by 0x20 for 32.
  const std::string expected =
      frame_bytes(1, std::string("\x08\x01", 2) + text_field(3, instance) +
                         std::string("\x20\x80\x20", 3)) +
      frame_bytes(5, text_field(2, "null")) +
      frame_bytes(7, text_field(1, "resource_limit") +
                         text_field(2, "Invalid RPC identifier or request limit exceeded."));
  EXPECT_EQ(received, expected);
}

// The table also fixes the order of checks: an unknown kind 9 with an overlong generation is
// reported as invalid_params, so the identity's size is checked before the kind.
TEST_F(StreamTest, FailuresEndTheStreamWithOneProtocolError) {
  const std::string long_id(257, 'p');
  const struct Case {
    const char* name;
    const std::string& device;
    std::vector<Frame> sent;
    // The two flags say how far the opening got, and so which replies come ahead of the final
    // error.
    bool hello_answered;
    bool acknowledged;
    Frame last;
  } cases[] = {
      {"StreamOpen first",
       kViewer,
       {open_kind(1)},
       false,
       false,
       failure("protocol_error", "Hello must be first.")},
      {"another major version",
       kViewer,
       {hello(kOffer, 2)},
       false,
       false,
       failure("incompatible", "Unsupported protocol version or limits.")},
      {"frame limit below 1024",
       kViewer,
       {hello(1'023)},
       false,
       false,
       failure("incompatible", "Unsupported protocol version or limits.")},
      {"request instead of StreamOpen",
       kViewer,
       {hello(), request("r", "Ping")},
       true,
       false,
       failure("protocol_error", "StreamOpen required.")},
      {"kind 0",
       kViewer,
       {hello(), open_kind(0)},
       true,
       false,
       failure("unsupported", "Unsupported stream kind.")},
      {"kind 4",
       kViewer,
       {hello(), open_kind(4)},
       true,
       false,
       failure("unsupported", "Unsupported stream kind.")},
      {"RPC stream with a long process_id",
       kViewer,
       {hello(), StreamOpen{1, long_id, "", 0, std::nullopt, false}},
       true,
       false,
       failure("invalid_params", "Process identity exceeds limits.")},
      {"unknown kind with a long generation",
       kViewer,
       {hello(), StreamOpen{9, "", long_id, 0, std::nullopt, false}},
       true,
       false,
       failure("invalid_params", "Process identity exceeds limits.")},
      {"unpaired device",
       kStranger,
       {hello(), open_kind(1)},
       true,
       false,
       failure("unauthorized", "Device is not authorized.")},
      {"Hello instead of a request",
       kViewer,
       {hello(), open_kind(1), hello()},
       true,
       true,
       failure("protocol_error", "RPC request required.")},
      {"empty rpc_id",
       kViewer,
       {hello(), open_kind(1), request("", "Ping")},
       true,
       true,
       failure("resource_limit", "Invalid RPC identifier or request limit exceeded.")},
      {"rpc_id of 129 bytes",
       kViewer,
       {hello(), open_kind(1), request(std::string(129, 'r'), "Ping")},
       true,
       true,
       failure("resource_limit", "Invalid RPC identifier or request limit exceeded.")},
      {"method of 65 bytes",
       kViewer,
       {hello(), open_kind(1), request("r", std::string(65, 'm'))},
       true,
       true,
       failure("resource_limit", "Invalid RPC identifier or request limit exceeded.")},
      {"request over the negotiated limit",
       kViewer,
       {hello(1'024), open_kind(1), request("r", "Ping", std::string(2'000, ' '))},
       true,
       true,
       failure("protocol_error", "Malformed or incomplete frame.")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_duplex();
    serve(c.device);
    for (const auto& frame : c.sent) send(frame);
    std::vector<Frame> expected;
    if (c.hello_answered)
      expected.push_back(host_hello(c.sent[0].get_if<Hello>()->max_frame_bytes));
    if (c.acknowledged) expected.push_back(answer("", "null"));
    expected.push_back(c.last);
    EXPECT_EQ(rest(), expected);
    // Taking the result checks that the handler failed too, and makes sure it has returned before
    // the next round replaces the duplex and the rate limit.
    EXPECT_FALSE(get_within(served_, "the stream's end"));
  }
}

TEST_F(StreamTest, UndecodableFrameIsAMalformedFrame) {
  serve(kViewer);
  // A frame of length 1: just the type byte 9 and no payload. The explicit size 5 is needed
  // because the text begins with zero bytes, at which a plain C string would stop.
  send_bytes(std::string("\0\0\0\1\x09", 5));
  EXPECT_EQ(rest(),
            std::vector<Frame>{failure("protocol_error", "Malformed or incomplete frame.")});
}

TEST_F(StreamTest, IdentifierAndMethodAtTheirLimitsAreServed) {
  open_rpc();
  // Together with the 129-byte id and 65-byte method refused in the failure table, this pins the
  // limits at exactly 128 and 64. The unknown method is answered normally, and the Ping after it
  // shows the stream is still open.
  const std::string id(128, 'r');
  send(request(id, std::string(64, 'm')));
  EXPECT_EQ(next(), (Frame(RpcResponse{id, "", "unsupported", "Unknown method."})));
  send(request("r", "Ping"));
  EXPECT_EQ(next(), answer("r", "null"));
}

TEST_F(StreamTest, RevokedDeviceIsRefusedBeforeItsNextCall) {
  open_rpc();
  send(request("r1", "Ping"));
  EXPECT_EQ(next(), answer("r1", "null"));
  // Pairing is checked again for each request, not just at opening. Here the refusal is a
  // ProtocolError that ends the stream, not a response to "r2".
  ASSERT_TRUE(daemon().store().revoke(kViewer));
  send(request("r2", "Ping"));
  EXPECT_EQ(rest(), std::vector<Frame>{failure("unauthorized", "Device is not authorized.")});
}

TEST_F(StreamTest, RateLimitIsSharedWithTheConnectionAndEndsTheStream) {
  open_rpc();
  // Counting from 1 uses all takes but one, as another part of the connection might. "last" gets
  // the remaining take and "over" finds none; the opening itself must not have used any.
  for (std::uint32_t i = 1; i < RateLimit::kTakesPerWindow; ++i) ASSERT_TRUE(rate_limit_->take());
  send(request("last", "Ping"));
  EXPECT_EQ(next(), answer("last", "null"));
  send(request("over", "Ping"));
  EXPECT_EQ(rest(), std::vector<Frame>{failure(
                        "resource_limit", "Invalid RPC identifier or request limit exceeded.")});
}

TEST_F(StreamTest, ResponseOverTheNegotiatedLimitCannotBeSent) {
  serve(kViewer);
  send(hello(1'024));
  EXPECT_EQ(next(), host_hello(1'024));
  send(open_kind(1));
  EXPECT_EQ(next(), answer("", "null"));
  // The message alone is 2,000 bytes, so the response cannot fit into the agreed 1,024, while the
  // request and the closing error frame both do.
  write_home_file(".claude/projects/-w-app/thread-2.jsonl",
                  R"({"type":"user","message":{"content":")" + std::string(2'000, 'x') + "\"}}\n");
  send(request("r", "GetThreadMessages", R"({"agent_id":"claude","thread_id":"thread-2"})"));
  EXPECT_EQ(rest(), std::vector<Frame>{failure("network_error", "Could not send frame.")});
}

// Advances the manual clock to just before `limit` (counted from when the host began to
// wait), checks the stream is still open, then past it.
void expect_open_until(quorvel::rt::ManualClock& clock, std::future<Result<>>& served,
                       std::chrono::milliseconds limit) {
  // The host must have set its deadline before the clock moves; otherwise it would count from the
  // advanced time and the checks would be off. For a limit of 60 s the clock then goes to 59.9 s,
  // where the stream must be open, and on to 60.1 s.
  ASSERT_TRUE(clock.wait_for_sleepers(clock.now() + limit)) << "the host is not waiting";
  clock.advance(limit - 100ms);
  // Lets work woken by the advance run first, so that a stream closing too early is seen by the
  // check below.
  ASSERT_TRUE(clock.settle());
  EXPECT_EQ(served.wait_for(0ms), std::future_status::timeout);
  clock.advance(200ms);
}

TEST_F(StreamTest, SilentDeviceTimesOutAfterEightSecondsOfOpening) {
  serve(kViewer);
  expect_open_until(clock_, served_, kOpeningReadLimit);
  EXPECT_EQ(rest(), std::vector<Frame>{failure("timeout", "Stream timed out.")});
}

TEST_F(StreamTest, IdleRpcStreamTimesOutAfterSixtySeconds) {
  open_rpc();
  // One answered request moves the host past the opening, so the longer limit for the next request
  // applies.
  send(request("r", "Ping"));
  EXPECT_EQ(next(), answer("r", "null"));
  expect_open_until(clock_, served_, kRequestReadLimit);
  EXPECT_EQ(rest(), std::vector<Frame>{failure("timeout", "Stream timed out.")});
}

// A timeout of 0 does not mean unlimited; it becomes the minimum of 100 ms. The largest 32-bit
// value must end at 30 s without wrapping around.
TEST(RpcDeadline, IsClampedBetweenOneHundredMillisecondsAndThirtySeconds) {
  const std::pair<std::uint32_t, std::chrono::milliseconds> cases[] = {
      {0, 100ms},         {99, 100ms},        {100, 100ms},          {2'500, 2'500ms},
      {30'000, 30'000ms}, {60'000, 30'000ms}, {UINT32_MAX, 30'000ms}};
  for (const auto& [timeout_ms, deadline] : cases)
    EXPECT_EQ(rpc_deadline(timeout_ms), deadline) << timeout_ms;
}

// A start whose agent probe hangs the first time, on the real clock.
class SlowStartTest : public StreamTest {
 protected:
  void SetUp() override {
    // Set before the base class's SetUp so that the daemon is given this clock. The probe is a
    // real process that sleeps in real time, which a manual clock would not follow.
    daemon_clock_ = &quorvel::rt::steady_clock();
    StreamTest::SetUp();
    const auto probed = (work_ / "probed").string();
    // The first --version call leaves a marker file and sleeps for 20 s; later ones find the
    // marker and answer at once. Any other invocation turns into cat, which stays alive until its
    // input closes and so counts as a running agent.
    quorvel::sys::testing::write_script(bin_ / "codex",
                                        "if [ \"$1\" = --version ]; then\n"
                                        "  if [ ! -e '" +
                                            probed + "' ]; then : > '" + probed +
                                            "'; sleep 20; fi\n"
                                            "  echo 'codex-cli 0.165.0'\n"
                                            "fi\nexec cat\n");
  }
  std::string start_body(const char* operation_id) {
    return quorvel::json::Json::object(
               {{"operation_id", operation_id}, {"agent_id", "codex"}, {"cwd", work_.string()}})
        .dump();
  }
};

TEST_F(SlowStartTest, MissedDeadlineIsOutcomeUnknownAndTheStartGoesNoFurther) {
  open_rpc(kOperator);
  const auto before = std::chrono::steady_clock::now();
  // The timeout of 0 is raised to 100 ms, far less than the 20 s the probe sleeps.
  send(request("slow", "StartProcess", start_body("op-1"), 0));
  EXPECT_EQ(next(),
            (Frame(RpcResponse{"slow", "", "outcome_unknown",
                               "Deadline elapsed; query state before retrying a mutation."})));
  // Shows that the deadline produced the answer: waiting for the probe would have taken 20 s.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);

  // A missed deadline fails that one request only. The stream still answers, and no process has
  // been recorded.
  send(request("after", "ListProcesses"));
  EXPECT_EQ(next(), answer("after", "[]"));

  // A second start probes only once the first has let the agent-refresh lock go, and spawns
  // only once a first start that went on would have spawned: after its answer, such a start
  // would show as a second process.
  send(request("second", "StartProcess", start_body("op-2")));
  // next() gives up after 10 s, half of the first probe's sleep, so this also checks that the
  // second start is not held up for the whole of it.
  const auto second = next();
  ASSERT_TRUE(second);
  const auto* started = second->get_if<RpcResponse>();
  ASSERT_TRUE(started);
  EXPECT_EQ(started->error_code, "") << started->error_message;
  std::lock_guard lock(daemon().hub().state_lock());
  EXPECT_EQ(daemon().processes_unlocked().size(), 1u);
}

}  // namespace
}  // namespace agentd::network
