/*
 * Exercises reading and writing frames over real stream behaviour: partial transfers, early ends,
 * resets, timeouts and bad lengths. Most tests use an in-memory duplex whose device end sends raw
 * bytes or frames while the host end runs the code under test; the last one repeats the exchange
 * on a socket pair. Counting the bytes left unread shows how far a reader went, or that a writer
 * sent nothing.
 */
#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>

#include "quorvel/rt/timeout.hpp"
#include "test_support.hpp"
#include "wyr_protocol/frame_io.hpp"
#include "wyr_protocol/memory_stream.hpp"

namespace wyr_protocol {
namespace {

using namespace std::chrono_literals;
using quorvel::rt::Task;
using test::run_task;
using test::unhex;

using ReadResult = std::expected<Frame, FrameError>;

const Frame kHello = Hello{1, 0, "abc", kMaxFrameBytes};
// The encoded form of kHello, 16 bytes: 4 of length, then L = 12. The tests cut it at chosen
// offsets.
const std::string kHelloBytes = unhex("00 00 00 0c 01 08 01 1a 03 61 62 63 20 80 80 40");

struct Duplex {
  // Delegates because both members have to come from the same make_memory_duplex call.
  Duplex(std::size_t capacity = 64 * 1024) : Duplex(make_memory_duplex(capacity)) {}
  explicit Duplex(std::pair<MemoryStream, MemoryStream> ends)
      : host(std::move(ends.first)), device(std::move(ends.second)) {}
  MemoryStream host;
  MemoryStream device;
};

// Whether the device ends its sending side after its bytes.
enum class Then { stay_open, finish };

// Sends `bytes` from the device, then reads one frame on the host.
ReadResult read_after(std::string bytes, Then then, std::uint32_t limit, Duplex& duplex) {
  // The lambda is called within the argument, so it and its captures live until run_task returns.
  // Writing finishes before reading starts, so `bytes` must fit into the duplex's buffer or
  // write_all would wait forever.
  return run_task([&]() -> Task<ReadResult> {
    co_await duplex.device.write_all(bytes);
    if (then == Then::finish) duplex.device.finish();
    co_return co_await read_frame(duplex.host, limit);
  }());
}

TEST(ReadFrame, ReadsOneFrameAndNothingOfTheNext) {
  Duplex duplex;
  auto frame =
      read_after(kHelloBytes + std::string(2, '\0'), Then::stay_open, kMaxFrameBytes, duplex);
  ASSERT_TRUE(frame.has_value()) << frame.error().to_string();
  EXPECT_EQ(*frame, kHello);
  // The two zero bytes belong to the next frame's length. A single read_frame call must leave them
  // in the stream for whoever reads next.
  EXPECT_EQ(duplex.device.unread_by_peer(), 2u);
}

std::string be32(std::uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
          static_cast<char>(value >> 8), static_cast<char>(value)};
}

// The stream stays open and holds just three bytes after the length, so a reader that accepted a
// large length would wait for the rest instead of failing.
TEST(ReadFrame, ChecksTheLengthBeforeReadingTheBody) {
  struct LengthCase {
    const char* name;
    std::uint32_t length;
    std::uint32_t limit;
  };
  // The third case shows that a larger limit from the caller does not lift the maximum.
  for (auto c : {LengthCase{"zero", 0, 1024}, LengthCase{"limit_plus_one", 1025, 1024},
                 LengthCase{"above_the_maximum", kMaxFrameBytes + 1, 0xFFFF'FFFF},
                 LengthCase{"largest_32_bit", 0xFFFF'FFFF, 0xFFFF'FFFF}}) {
    SCOPED_TRACE(c.name);
    Duplex duplex;
    auto frame = read_after(be32(c.length) + "\x07\x0a\x01", Then::stay_open, c.limit, duplex);
    ASSERT_FALSE(frame.has_value());
    EXPECT_EQ(frame.error().kind(), FrameError::BadLength);
    EXPECT_EQ(frame.error().to_string(), "bad frame length " + std::to_string(c.length));
    EXPECT_EQ(duplex.device.unread_by_peer(), 3u) << "the body must stay unread";
  }
}

TEST(ReadFrame, ReadsAFrameWhoseLengthEqualsTheLimit) {
  for (std::uint32_t limit : {1024u, kMaxFrameBytes}) {
    SCOPED_TRACE(limit);
    // Room for the whole frame at once, since read_after writes everything before it reads.
    Duplex duplex(2 * kMaxFrameBytes);
    IoFrame io;
    // L = type byte + key + 2 or 3 length bytes + data
    io.data = std::string(limit - (limit > 16384 ? 5 : 4), 'd');
    auto bytes = Frame(io).encode(limit);
    ASSERT_TRUE(bytes.has_value());
    // For 1024 the data is 1020 bytes: 1 type byte + 1 key + 2 length bytes + 1020 = 1024. The
    // other fields keep their defaults and take no space.
    ASSERT_EQ(bytes->substr(0, 4), be32(limit));
    auto frame = read_after(*bytes, Then::stay_open, limit, duplex);
    ASSERT_TRUE(frame.has_value()) << frame.error().to_string();
    EXPECT_EQ(frame->get_if<IoFrame>()->data.size(), io.data.size());
  }
}

TEST(ReadFrame, ReportsTheFramesOwnErrors) {
  struct ErrorCase {
    const char* name;
    std::string bytes;
    FrameError::Kind kind;
  };
  // Type 08 is one past the last known type. The second frame is complete by its length of 3, but
  // its string field announces one byte that isn't there, so the fault lies in the payload and not
  // in the stream.
  for (const auto& c :
       {ErrorCase{"unknown_type", unhex("00 00 00 01 08"), FrameError::UnknownType},
        ErrorCase{"bad_payload", unhex("00 00 00 03 01 1a 01"), FrameError::Decode}}) {
    SCOPED_TRACE(c.name);
    Duplex duplex;
    auto frame = read_after(c.bytes, Then::stay_open, kMaxFrameBytes, duplex);
    ASSERT_FALSE(frame.has_value());
    EXPECT_EQ(frame.error().kind(), c.kind);
  }
}

TEST(ReadFrame, AnEndOfStreamAnywhereIsAnIoError) {
  struct EndCase {
    const char* name;
    std::string bytes;
  };
  // The cut at 9 leaves the 4 length bytes and 5 of the 12 body bytes. The empty case shows that
  // an end between frames is reported the same way as one inside a frame.
  for (const auto& c : {EndCase{"before_the_first_byte", ""},
                        EndCase{"after_two_length_bytes", kHelloBytes.substr(0, 2)},
                        EndCase{"after_the_length", kHelloBytes.substr(0, 4)},
                        EndCase{"inside_the_body", kHelloBytes.substr(0, 9)}}) {
    SCOPED_TRACE(c.name);
    Duplex duplex;
    auto frame = read_after(c.bytes, Then::finish, kMaxFrameBytes, duplex);
    ASSERT_FALSE(frame.has_value());
    EXPECT_EQ(frame.error().kind(), FrameError::Io);
    EXPECT_EQ(frame.error().stream_error(), asio::error::eof);
    EXPECT_EQ(frame.error().to_string(), "frame i/o failed: unexpected end of stream");
  }
}

TEST(ReadFrame, AResetStreamIsAnIoErrorCarryingTheStreamsError) {
  Duplex duplex;
  auto frame = run_task([&]() -> Task<ReadResult> {
    // These six bytes are still delivered after the reset; the read that follows them gets the
    // error.
    co_await duplex.device.write_all(kHelloBytes.substr(0, 6));
    duplex.device.reset();
    co_return co_await read_frame(duplex.host, kMaxFrameBytes);
  }());
  ASSERT_FALSE(frame.has_value());
  EXPECT_EQ(frame.error().kind(), FrameError::Io);
  EXPECT_EQ(frame.error().stream_error(), asio::error::connection_reset);
}

// The partly read frame is kept in the reader, so the next read_frame call goes on where the
// abandoned one stopped.
TEST(FrameReader, AnAbandonedReadLosesNoBytes) {
  Duplex duplex;
  FrameReader reader(duplex.host);
  auto frames = run_task([&]() -> Task<std::vector<ReadResult>> {
    std::vector<ReadResult> results;
    auto& clock = quorvel::rt::steady_clock();
    // Give up twice in the middle of a frame: inside the length, then inside the body.
    std::size_t sent = 0;
    // The cuts are total offsets: the first round sends 2 bytes, the second the next 7, which ends
    // 5 bytes into the body.
    for (std::size_t cut : {2u, 9u}) {
      co_await duplex.device.write_all(kHelloBytes.substr(sent, cut - sent));
      sent = cut;
      auto abandoned = co_await quorvel::rt::with_timeout(clock, 20ms, reader.read_frame(1024));
      // Reached only if a read finished before its timeout; the extra result would then break the
      // count checked below.
      if (abandoned) results.push_back(std::move(*abandoned));
      EXPECT_TRUE(reader.frame_in_progress());
    }
    // The last 7 bytes complete the first frame, and a whole second frame follows in the same
    // write. It checks that the reader starts afresh after a resumed frame.
    co_await duplex.device.write_all(kHelloBytes.substr(9) + kHelloBytes);
    results.push_back(co_await reader.read_frame(1024));
    results.push_back(co_await reader.read_frame(1024));
    co_return results;
  }());
  ASSERT_EQ(frames.size(), 2u) << "an abandoned read must not yield a frame";
  for (const auto& frame : frames) {
    ASSERT_TRUE(frame.has_value()) << frame.error().to_string();
    EXPECT_EQ(*frame, kHello);
  }
}

TEST(FrameReader, WaitsWithoutLimitForTheFirstByteThenReadsTheFrame) {
  Duplex duplex;
  FrameReader reader(duplex.host);
  auto frame = run_task([&]() -> Task<ReadResult> {
    using namespace asio::experimental::awaitable_operators;
    auto& clock = quorvel::rt::steady_clock();
    // Nothing sent yet: the wait is still pending when abandoned.
    EXPECT_FALSE(co_await quorvel::rt::with_timeout(clock, 20ms, reader.wait_for_frame_start()));
    // One byte of the length is enough to count as a started frame.
    co_await duplex.device.write_all(kHelloBytes.substr(0, 1));
    auto started = co_await reader.wait_for_frame_start();
    EXPECT_TRUE(started.has_value());
    EXPECT_TRUE(reader.frame_in_progress());
    co_await duplex.device.write_all(kHelloBytes.substr(1));
    // The byte taken while waiting must still count as the first length byte here, or the length
    // would be read one byte off.
    co_return co_await reader.read_frame(kMaxFrameBytes);
  }());
  ASSERT_TRUE(frame.has_value()) << frame.error().to_string();
  EXPECT_EQ(*frame, kHello);
}

TEST(WriteFrame, RefusesAnOversizedFrameWithoutWritingAByte) {
  Duplex duplex;
  auto result = run_task([&]() -> Task<std::expected<void, FrameError>> {
    // 1024 data bytes alone reach the limit; with the type byte, the kind and the data's key and
    // length, L comes to 1030.
    const Frame frame = IoFrame{1, std::string(1024, 'x'), 0, 0, 0, std::nullopt, 0};
    co_return co_await write_frame(duplex.host, frame, 1024);
  }());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), FrameError::BadLength);
  EXPECT_EQ(duplex.host.unread_by_peer(), 0u);
}

// A reset at the device marks both directions, so the host's write fails although the host itself
// closed nothing.
TEST(WriteFrame, FailsWithTheStreamsErrorOnceThePeerIsGone) {
  Duplex duplex;
  duplex.device.reset();
  auto result = run_task([&]() -> Task<std::expected<void, FrameError>> {
    co_return co_await write_frame(duplex.host, kHello, kMaxFrameBytes);
  }());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), FrameError::Io);
  EXPECT_EQ(result.error().stream_error(), asio::error::connection_reset);
}

// Many frames through a small buffer: every read and write is partial.
TEST(FrameExchange, CarriesFramesIntactThroughPartialReadsAndWrites) {
  // The buffer holds less than most of these frames, so writer and reader have to run as two
  // coroutines that take turns.
  Duplex duplex(7);
  std::vector<Frame> sent;
  for (int i = 0; i < 200; ++i) {
    // Since 13 and 300 share no factor, the 200 data sizes all differ. Together with the changing
    // letter and the number i, a lost, repeated or swapped frame shows up in the comparison.
    sent.push_back(IoFrame{1, std::string(static_cast<std::size_t>(i * 13 % 300), 'a' + i % 26),
                           static_cast<std::uint64_t>(i), 0, 0, std::nullopt, 0});
  }
  std::vector<Frame> received;
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> Task<> {
        for (const auto& frame : sent) {
          auto written = co_await write_frame(duplex.device, frame, kMaxFrameBytes);
          EXPECT_TRUE(written.has_value());
        }
        // Lets the reading loop end: once the buffered bytes are read, it gets eof.
        duplex.device.finish();
      },
      [](std::exception_ptr e) {
        // Rethrown from the completion handler, an exception leaves io.run() and fails the test
        // instead of vanishing.
        if (e) std::rethrow_exception(e);
      });
  asio::co_spawn(
      io,
      [&]() -> Task<> {
        FrameReader reader(duplex.host);
        for (;;) {
          auto frame = co_await reader.read_frame(kMaxFrameBytes);
          if (!frame) {
            EXPECT_EQ(frame.error().stream_error(), asio::error::eof);
            break;
          }
          received.push_back(std::move(*frame));
        }
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.run();
  // Compares order and number as well as contents.
  EXPECT_EQ(received, sent);
}

// Checks that the functions work with asio's own stream type too. One coroutine can do both steps
// because a 16-byte frame fits into the socket's buffer, so the write completes before anyone
// reads.
TEST(FrameExchange, WorksOnAnAsioSocket) {
  asio::io_context io;
  asio::local::stream_protocol::socket a(io), b(io);
  asio::local::connect_pair(a, b);
  // Stays empty if the coroutine never gets to the read, which the final assertion tells apart
  // from a failed read.
  std::optional<ReadResult> received;
  asio::co_spawn(
      io,
      [&]() -> Task<> {
        auto written = co_await write_frame(a, kHello, kMaxFrameBytes);
        EXPECT_TRUE(written.has_value());
        received = co_await read_frame(b, kMaxFrameBytes);
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.run();
  ASSERT_TRUE(received && received->has_value());
  EXPECT_EQ(**received, kHello);
}

}  // namespace
}  // namespace wyr_protocol
