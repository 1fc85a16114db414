#include <gtest/gtest.h>

#include <future>

#include "agentd/network/frame_exchange.hpp"
#include "quorvel/rt/runtime.hpp"
#include "quorvel/sys/bounded_wait.hpp"
#include "quorvel/sys/testing.hpp"
#include "wyr_protocol/memory_stream.hpp"

namespace agentd::network {
namespace {

using namespace std::chrono_literals;
using quorvel::rt::Clock;
using quorvel::rt::Task;
using quorvel::sys::testing::get_within;
using wyr_protocol::Frame;
using wyr_protocol::FrameReader;
using wyr_protocol::MemoryStream;

const Frame kHello = wyr_protocol::Hello{1, 0, "abc", wyr_protocol::kMaxFrameBytes};

class FrameExchangeTest : public ::testing::Test {
 protected:
  FrameExchangeTest(std::size_t capacity = 64 * 1024)
      : ends_(wyr_protocol::make_memory_duplex(capacity)) {}

  MemoryStream& host() { return ends_.first; }
  MemoryStream& device() { return ends_.second; }

  template <class T>
  std::future<T> start(Task<T> task) {
    return asio::co_spawn(asio::make_strand(runtime_.executor()), std::move(task),
                          asio::use_future);
  }
  // The clock stands still: a result that needs no time limit comes in real time.
  template <class T>
  static bool ready(std::future<T>& future) {
    return future.wait_for(5s) == std::future_status::ready;
  }
  // Once the exchange waits under its limit of `limit` (from now), moves the clock to
  // just before the limit: true when the exchange is still waiting there. Then moves it
  // past the limit.
  template <class T>
  bool waits_out(std::future<T>& future, Clock::duration limit) {
    if (!clock_.wait_for_sleepers(clock_.now() + limit)) {
      ADD_FAILURE() << "the exchange does not wait under its limit";
      return false;
    }
    clock_.advance(limit - 100ms);
    const bool settled = clock_.settle();
    const bool waiting = future.wait_for(0ms) == std::future_status::timeout;
    clock_.advance(100ms);
    return settled && waiting;
  }
  Task<Result<Frame>> read_on_host(std::uint32_t limit, std::chrono::seconds time_limit) {
    co_return co_await read(reader_, limit, time_limit, clock_);
  }
  Task<Result<void>> write_from_host(Frame frame, std::uint32_t limit) {
    co_return co_await write(host(), frame, limit, clock_);
  }

  quorvel::rt::ManualClock clock_;
  std::pair<MemoryStream, MemoryStream> ends_;
  FrameReader<MemoryStream> reader_{ends_.first};
  // Last, so it stops first: its tasks use the members above.
  quorvel::rt::Runtime runtime_{1, 1};
};

TEST_F(FrameExchangeTest, ReadsAFrameThatArrivesInTime) {
  auto sent = start(device().write_all(*kHello.encode(wyr_protocol::kMaxFrameBytes)));
  EXPECT_FALSE(get_within(sent, "the device's write"));
  auto frame = start(read_on_host(wyr_protocol::kMaxFrameBytes, 5s));
  ASSERT_TRUE(ready(frame));
  EXPECT_EQ(frame.get(), kHello);
}

TEST_F(FrameExchangeTest, AReadTimesOutWhenNoWholeFrameArrives) {
  auto partial = kHello.encode(wyr_protocol::kMaxFrameBytes)->substr(0, 7);
  EXPECT_FALSE(get_within(start(device().write_all(partial)), "the device's write"));
  auto frame = start(read_on_host(wyr_protocol::kMaxFrameBytes, 5s));
  EXPECT_TRUE(waits_out(frame, 5s));
  ASSERT_TRUE(ready(frame));
  EXPECT_EQ(frame.get(), std::unexpected(TesselError{"timeout", "Stream timed out."}));
}

TEST_F(FrameExchangeTest, AnyFrameErrorIsAProtocolError) {
  struct ErrorCase {
    const char* name;
    std::string bytes;
    bool finish;
  };
  const std::vector<ErrorCase> cases = {
      {"clean_end_between_frames", "", true},
      {"end_inside_a_frame", std::string("\0\0\0\x05\x01", 5), true},
      {"length_zero", std::string(4, '\0'), false},
      {"length_above_the_limit", std::string("\0\0\x04\x01", 4), false},
      {"unknown_type", std::string("\0\0\0\x01\x09", 5), false},
      {"undecodable_payload", std::string("\0\0\0\x02\x01\x08", 6), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ends = wyr_protocol::make_memory_duplex();
    FrameReader<MemoryStream> reader(ends.first);
    // A named coroutine lambda: its captures must outlive the task.
    auto exchange = [&]() -> Task<Result<Frame>> {
      co_await ends.second.write_all(c.bytes);
      if (c.finish) ends.second.finish();
      co_return co_await read(reader, 1024, 5s, clock_);
    };
    auto result = start(exchange());
    ASSERT_TRUE(ready(result));
    EXPECT_EQ(result.get(),
              std::unexpected(TesselError{"protocol_error", "Malformed or incomplete frame."}));
  }
}

class SlowPeerTest : public FrameExchangeTest {
 protected:
  SlowPeerTest() : FrameExchangeTest(1024) {}
};

TEST_F(SlowPeerTest, AWriteToAPeerThatStopsReadingTimesOutAfterTenSeconds) {
  const Frame big = wyr_protocol::IoFrame{1, std::string(8192, 'x'), 1, 0, 0, std::nullopt, 0};
  auto written = start(write_from_host(big, wyr_protocol::kMaxFrameBytes));
  // The limit counts from the last byte the peer took: here it took its buffer's worth at once.
  EXPECT_TRUE(waits_out(written, kWriteLimit));
  ASSERT_TRUE(ready(written));
  EXPECT_EQ(written.get(), std::unexpected(TesselError{"timeout", "Peer is not receiving data."}));
}

// A peer on a slow link takes a little at a time: the write goes on for as long as it
// takes, however far past the limit the whole frame takes.
TEST_F(SlowPeerTest, AWriteToAPeerThatReadsSlowlyButSteadilyGoesOn) {
  const Frame big = wyr_protocol::IoFrame{1, std::string(8192, 'x'), 1, 0, 0, std::nullopt, 0};
  const std::size_t total = big.encode(wyr_protocol::kMaxFrameBytes)->size();
  auto written = start(write_from_host(big, wyr_protocol::kMaxFrameBytes));
  std::string taken(512, '\0');
  std::size_t read = 0;
  // Until the rest of the frame fits in the stream's 1024 bytes, and the write ends.
  while (total - read > 1024) {
    ASSERT_EQ(written.wait_for(0ms), std::future_status::timeout)
        << "the write ended after the peer took " << read << " of " << total << " bytes";
    // The writer has refilled the room the last read made before the clock moves on.
    ASSERT_TRUE(quorvel::sys::testing::eventually([&] { return host().unread_by_peer() == 1024; }))
        << "the writer did not refill the stream after " << read << " bytes were read";
    clock_.advance(4s);
    ASSERT_TRUE(clock_.settle());
    auto [ec, count] =
        get_within(start(device().read_some(asio::buffer(taken))), "the device's slow read");
    ASSERT_FALSE(ec) << ec.message();
    read += count;
  }
  ASSERT_TRUE(ready(written));
  EXPECT_EQ(written.get(), Result<void>{});
}

TEST_F(FrameExchangeTest, AFrameAboveTheLimitIsNotSent) {
  const Frame big = wyr_protocol::IoFrame{1, std::string(2048, 'x'), 1, 0, 0, std::nullopt, 0};
  auto written = start(write_from_host(big, 1024));
  ASSERT_TRUE(ready(written));
  EXPECT_EQ(written.get(), std::unexpected(TesselError{"network_error", "Could not send frame."}));
  EXPECT_EQ(host().unread_by_peer(), 0u);
}

TEST_F(FrameExchangeTest, AStreamThatRefusesBytesCannotBeSentTo) {
  device().reset();
  auto written = start(write_from_host(kHello, wyr_protocol::kMaxFrameBytes));
  ASSERT_TRUE(ready(written));
  EXPECT_EQ(written.get(), std::unexpected(TesselError{"network_error", "Could not send frame."}));
}

TEST(FrameHelpers, SuccessIsAnRpcResponseWithEmptyErrorFields) {
  EXPECT_EQ(success("", "null"), Frame(wyr_protocol::RpcResponse{"", "null", "", ""}));
  EXPECT_EQ(success("r7", R"({"ok":true})"),
            Frame(wyr_protocol::RpcResponse{"r7", R"({"ok":true})", "", ""}));
  EXPECT_EQ(error("unsupported", "Nope."), (TesselError{"unsupported", "Nope."}));
}

}  // namespace
}  // namespace agentd::network
