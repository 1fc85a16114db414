/*
 * Runs a client and a server connection against each other in one process and checks stream
 * limits, flow control, abandoned reads, resets and wake-ups. A test typically hands both
 * connections to one coroutine that plays both sides in turn, and run brings its result back to
 * the test. Failures inside a coroutine travel as a count or a short text, because gtest's ASSERT
 * macros use a plain return, which a coroutine cannot contain. Windows and buffers are set small
 * where a limit must be reached quickly, and a UdpRelay sits between the endpoints where packets
 * have to be held back.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <asio/experimental/awaitable_operators.hpp>

#include <fstream>
#include <future>
#include <thread>

#include "peer_test_support.hpp"
#include "quorvel/rt/timeout.hpp"
#include "quorvel/sys/bounded_wait.hpp"
#include "quorvel/sys/testing.hpp"
#include "udp_relay.hpp"

namespace quorvel::peer {
namespace {

using namespace testing;
using namespace std::chrono_literals;

TEST(PeerStreams, ManyMoreThanEightStreamsAreOpenAtOnce) {
  ConnectedPair pair;
  constexpr int count = 20;
  // The lambda captures nothing and takes the connections as parameters: a coroutine keeps its
  // parameters in its own frame, while captures stay in the closure object, which has to outlive
  // the coroutine.
  auto accepted = run(pair.runtime, [](Connection client, Connection server) -> rt::Task<int> {
    // `opened` and `held` keep their streams alive until the count is taken; a stream destroyed
    // inside the loop would no longer be open together with the later ones.
    std::vector<BiStream> opened;
    for (int i = 0; i < count; ++i) {
      auto stream = co_await client.open_bi();
      if (!stream) co_return -1;
      // Data makes the stream visible to the peer; none of them is finished.
      (void)co_await stream->send.write(std::string_view("x"));
      opened.push_back(std::move(*stream));
    }
    std::vector<BiStream> held;
    for (int i = 0; i < count; ++i) {
      auto stream = co_await rt::with_timeout(rt::steady_clock(), 5s, server.accept_bi());
      // The outer value is empty when the five seconds ran out, the inner one when accepting
      // failed. Either way the number reached so far is returned, so a failure shows where the
      // streams stopped.
      if (!stream || !*stream) co_return static_cast<int>(held.size());
      held.push_back(std::move(**stream));
    }
    co_return static_cast<int>(held.size());
  }(pair.client_connection, pair.server_connection));
  EXPECT_EQ(accepted, count);
}

TEST(PeerStreams, StreamCreditIsReplenishedAsStreamsEnd) {
  TransportConfig transport;
  transport.max_concurrent_bidi_streams = 10;
  ConnectedPair pair(transport);
  // Far more streams than the peer allows at once, each ended before the next.
  auto echoed = run(pair.runtime, [](Connection client, Connection server) -> rt::Task<int> {
    int done = 0;
    for (int i = 0; i < 60; ++i) {
      // With 10 streams allowed and no credit coming back, the eleventh open would wait out its
      // five seconds and the count would end at 10 instead of 60.
      auto stream = co_await rt::with_timeout(rt::steady_clock(), 5s, client.open_bi());
      if (!stream || !*stream) co_return done;
      (void)co_await (*stream)->send.write(std::to_string(i));
      (void)(*stream)->send.finish();
      auto accepted = co_await server.accept_bi();
      if (!accepted) co_return done;
      auto text = co_await accepted->recv.read_to_end(64);
      (void)co_await accepted->send.write(*text);
      (void)accepted->send.finish();
      auto reply = co_await (*stream)->recv.read_to_end(64);
      if (!reply || *reply != std::to_string(i)) co_return done;
      ++done;
    }
    co_return done;
  }(pair.client_connection, pair.server_connection));
  EXPECT_EQ(echoed, 60);
}

TEST(PeerStreams, BytesReadAfterTheirStreamClosedGiveTheConnectionsCreditBack) {
  TransportConfig transport;
  // Each maximum equals its starting window, so a growing window cannot hide credit that was never
  // returned. Four chunks of 16 KiB use up the connection's 64 KiB; from the fifth on, progress
  // depends on credit for bytes already read.
  transport.stream_window_bytes = 16 * 1024;
  transport.max_stream_window_bytes = 16 * 1024;
  transport.connection_window_bytes = 64 * 1024;
  transport.max_connection_window_bytes = 64 * 1024;
  ConnectedPair pair(transport);
  // Each stream ends both ways before the server reads it; together they carry three
  // times the connection's window.
  auto read = run(pair.runtime, [](Connection client, Connection server) -> rt::Task<int> {
    const std::string chunk(16 * 1024, 'x');
    int done = 0;
    for (int i = 0; i < 12; ++i) {
      auto stream = co_await client.open_bi();
      if (!stream || !co_await stream->send.write(chunk) || !stream->send.finish()) co_return done;
      auto accepted = co_await rt::with_timeout(rt::steady_clock(), 3s, server.accept_bi());
      if (!accepted || !*accepted) co_return done;
      (void)(*accepted)->send.finish();
      (void)co_await stream->recv.read_to_end(16);
      // The client's acknowledgement of the server's end closes the stream there.
      asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
      co_await timer.async_wait(rt::nothrow);
      // Read only now, after the wait: reading before the stream had closed would return the
      // credit by the ordinary path and miss the case under test.
      auto text = co_await rt::with_timeout(rt::steady_clock(), 3s,
                                            (*accepted)->recv.read_to_end(chunk.size()));
      if (!text || !*text || **text != chunk) co_return done;
      ++done;
    }
    co_return done;
  }(pair.client_connection, pair.server_connection));
  EXPECT_EQ(read, 12);
}

TEST(PeerStreams, AWriterIsHeldBackByAPeerThatDoesNotReadUntilItReads) {
  TransportConfig transport;
  transport.stream_window_bytes = 64 * 1024;
  transport.max_stream_window_bytes = 64 * 1024;
  transport.send_buffer_bytes = 64 * 1024;
  ConnectedPair pair(transport);
  // Far above what the 64 KiB window and the 64 KiB send buffer can take together, so the write
  // cannot complete while the server reads nothing.
  constexpr std::size_t total = 1024 * 1024;
  auto outcome =
      run(pair.runtime, [](Connection client, Connection server) -> rt::Task<std::string> {
        auto stream = co_await client.open_bi();
        std::string payload(total, 'q');
        auto write_all = [](SendStream& send, const std::string& payload) -> rt::Task<Result<>> {
          auto written = co_await send.write(payload);
          if (!written) co_return written;
          co_return send.finish();
        };
        // True only if the write ended within the 500 ms. On a timeout the write is abandoned
        // partway and finish is not reached, which leaves the stream open for the write of "end"
        // below.
        bool finished_early = co_await rt::with_timeout(
            rt::steady_clock(), 500ms,
            [&]() -> rt::Task<> { (void)co_await write_all(stream->send, payload); }());
        if (finished_early) co_return "the write did not block";
        // The abandoned write kept what it had queued; the rest follows in a new write.
        auto accepted = co_await server.accept_bi();
        if (!accepted) co_return "no stream";
        using namespace asio::experimental::awaitable_operators;
        // Both halves must run at once. The buffer may still be full from the abandoned write, and
        // room appears only as the server reads, so awaiting the write first could wait for a read
        // that has not begun.
        auto [received, ignored] =
            co_await (accepted->recv.read_to_end(4 * total) && [&]() -> rt::Task<int> {
              (void)co_await stream->send.write(std::string_view("end"));
              (void)stream->send.finish();
              co_return 0;
            }());
        (void)ignored;
        if (!received) co_return received.error().message;
        // How much of the payload was queued before the write was given up is not fixed, so only
        // the upper bound, total plus the 3 bytes of "end", and the last bytes are checked.
        if (received->size() > total + 3 || !received->ends_with("end")) co_return "wrong bytes";
        co_return "ok";
      }(pair.client_connection, pair.server_connection));
  EXPECT_EQ(outcome, "ok");
}

TEST(PeerStreams, AnAbandonedReadLosesNoBytes) {
  ConnectedPair pair;
  auto text = run(pair.runtime, [](Connection client, Connection server) -> rt::Task<std::string> {
    auto stream = co_await client.open_bi();
    (void)co_await stream->send.write(std::string_view("first"));
    auto accepted = co_await server.accept_bi();
    std::array<std::byte, 5> buffer;
    auto first = co_await accepted->recv.read(buffer);
    // All five bytes must be taken here, or the next read would find the remainder and return
    // instead of waiting.
    if (!first || *first != 5) co_return "first read failed";
    // Nothing is there: the read waits and is given up.
    std::array<std::byte, 64> more;
    auto given_up = co_await rt::with_timeout(rt::steady_clock(), 100ms, accepted->recv.read(more));
    if (given_up) co_return "the read did not wait";
    (void)co_await stream->send.write(std::string_view(" second"));
    (void)stream->send.finish();
    // Had the abandoned read swallowed anything or left the stream unusable, " second" would come
    // back incomplete or not at all.
    auto rest = co_await accepted->recv.read_to_end(64);
    co_return rest ? std::string(reinterpret_cast<const char*>(buffer.data()), 5) + *rest
                   : "read failed";
  }(pair.client_connection, pair.server_connection));
  EXPECT_EQ(text, "first second");
}

// Voluntary context switches so far of thread `tid` of this process.
long voluntary_switches(pid_t tid) {
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The key is 24 characters long, and stol skips the whitespace after it. Matching from the
    // start of the line keeps the nonvoluntary_ctxt_switches line out.
    if (line.starts_with("voluntary_ctxt_switches:")) return std::stol(line.substr(24));
  }
  // The thread or the line was not found. As -1 is below any real count, a caller waiting for a
  // value above 0 keeps waiting.
  return -1;
}

TEST(PeerStreams, AReaderWaitingOnAQuietStreamSleepsWhileWhatItsStreamSendsIsAcknowledged) {
  ConnectedPair pair;
  auto streams =
      run(pair.runtime,
          [](Connection client,
             Connection server) -> rt::Task<std::optional<std::pair<BiStream, BiStream>>> {
            auto opened = co_await client.open_bi();
            if (!opened || !co_await opened->send.write(std::string_view("x")))
              co_return std::nullopt;
            auto accepted = co_await server.accept_bi();
            std::array<std::byte, 1> byte;
            // Taking the "x" leaves the stream empty, so each later one-byte read on the server
            // matches exactly one later write.
            if (!accepted || !co_await accepted->recv.read(byte)) co_return std::nullopt;
            co_return std::pair(std::move(*opened), std::move(*accepted));
          }(pair.client_connection, pair.server_connection));
  ASSERT_TRUE(streams);
  auto& [client, server] = *streams;

  // The client's reader waits on a thread of its own: each time it is woken, that thread
  // switches in.
  asio::io_context reader_context(1);
  std::promise<pid_t> reader_thread;
  // This coroutine outlives the statement that starts it, and with it the temporary lambda. It
  // therefore captures nothing and gets references to objects of the test body as arguments.
  auto read = asio::co_spawn(
      reader_context,
      [](RecvStream& recv, std::promise<pid_t>& thread) -> rt::Task<std::string> {
        // Sent from inside the coroutine, so the id is that of the thread running reader_context
        // and not of the test's own thread.
        thread.set_value(::gettid());
        std::array<std::byte, 16> buffer;
        auto count = co_await recv.read(buffer);
        if (!count) co_return "read failed";
        co_return std::string(reinterpret_cast<const char*>(buffer.data()), *count);
      }(client.recv, reader_thread),
      asio::use_future);
  std::thread runner([&reader_context] { reader_context.run(); });
  const pid_t reader =
      quorvel::sys::testing::get_within(reader_thread.get_future(), "the reader's start");
  // Parked once its first turn has ended.
  ASSERT_TRUE(quorvel::sys::testing::eventually([&] { return voluntary_switches(reader) > 0; }));

  // A hundred small writes the server reads one by one, each in a packet of its own, which
  // the server acknowledges.
  const long before = voluntary_switches(reader);
  const bool exchanged =
      run(pair.runtime, [](SendStream& send, RecvStream& recv) -> rt::Task<bool> {
        for (int i = 0; i < 100; ++i) {
          std::array<std::byte, 1> byte;
          // Waiting for each byte to be read before writing the next keeps the writes from being
          // merged into fewer packets.
          if (!co_await send.write(std::string_view("m")) || !co_await recv.read(byte))
            co_return false;
        }
        co_return true;
      }(client.send, server.recv));
  ASSERT_TRUE(exchanged);
  // Taken before "done" is sent, because that write is meant to wake the reader and must not be
  // counted.
  const long woken = voluntary_switches(reader) - before;

  run(pair.runtime, [](SendStream& send) -> rt::Task<> {
    (void)co_await send.write(std::string_view("done"));
  }(server.send));
  EXPECT_EQ(read.get(), "done");
  runner.join();
  // The margin allows a few stray wake-ups. A reader woken by every acknowledgement would switch
  // about once per write, near 100.
  EXPECT_LT(woken, 10);
}

TEST(PeerStreams, AReaderWokenByArrivingBytesHasThemBeforeTheAckForThemLeaves) {
  // An interactive line, written as a program's print writes it (the text, then its end),
  // reaches the reader in two packets at once. They call for an ACK at once, and on loopback
  // sending it runs the other side's receiving too: the reader, which hands the line on,
  // comes first.
  rt::Runtime runtime(1);  // the reader, its endpoint and its packet writes share a thread
  Endpoint host = bind_endpoint(runtime, key_from(1));
  Endpoint device = bind_endpoint(runtime, key_from(2));
  // The device connects to the relay's address instead of the host's, so packets in both
  // directions pass through a place where the test can hold and count them.
  UdpRelay relay(loopback_of(host));
  auto [host_connection, device_connection] =
      connect_through(runtime, host, device, relay.address());
  auto outcome = run(
      runtime, [](Connection device, Connection host, UdpRelay& relay) -> rt::Task<std::string> {
        using namespace asio::experimental::awaitable_operators;
        auto opened = co_await device.open_bi();
        if (!opened || !co_await opened->send.write(std::string_view("x"))) co_return "no stream";
        auto accepted = co_await host.accept_bi();
        std::array<std::byte, 2> bytes;
        if (!accepted || !co_await accepted->recv.read(std::span(bytes).first(1)))
          co_return "no stream";
        // What the opening asked for has gone: each side's packets are acknowledged, so
        // neither owes the other an acknowledgement.
        const bool quiet = co_await quorvel::sys::testing::eventually_async(
            [&] {
              return device.bytes_in_flight_ForTest() == 0 && host.bytes_in_flight_ForTest() == 0;
            },
            5s);
        if (!quiet) co_return "the opening's packets were never all acknowledged";

        // Holding towards the device gathers the line's two packets; holding from the device keeps
        // its ACK in the relay's socket, where waiting_from_device can see it.
        relay.hold_to_device(true);
        relay.hold_from_device(true);
        if (!co_await accepted->send.write(std::string_view("m")) ||
            !co_await accepted->send.write(std::string_view("\n")))
          co_return "not sent";
        auto reading = [](RecvStream& recv, std::span<std::byte> bytes,
                          UdpRelay& relay) -> rt::Task<std::string> {
          std::size_t read = 0;
          while (read < bytes.size()) {
            auto count = co_await recv.read(bytes.subspan(read));
            if (!count || *count == 0) co_return "read failed";
            read += *count;
          }
          // No co_await stands between the last read and this check, so it tells whether an ACK
          // had already left when the reader got the whole line.
          co_return relay.waiting_from_device() ? "the ACK left first" : "ok";
        };
        auto letting_go = [&]() -> rt::Task<bool> {
          // Awaited, not blocked on: the runtime's only thread must stay free to send the host's
          // two packets.
          const bool held = co_await quorvel::sys::testing::eventually_async(
              [&] { return relay.held_to_device() >= 2; }, 5s);
          if (!held) co_return false;
          // This thread is the device's: held until both are in its socket, it reads them in
          // one batch, as it would have if they had come together.
          const auto before = relay.forwarded_to_device();
          relay.hold_to_device(false);
          co_return relay.wait_forwarded_to_device(before + 2, 2s);
        };
        auto [seen, together] = co_await (reading(opened->recv, bytes, relay) && letting_go());
        relay.hold_from_device(false);
        // Reported ahead of `seen`: if the packets did not arrive together, the order of reader
        // and ACK proves nothing.
        if (!together) co_return "the line did not come as two packets";
        co_return seen;
      }(device_connection, host_connection, relay));
  EXPECT_EQ(outcome, "ok");
  host_connection = {};
  device_connection = {};
  run(runtime, device.close());
  run(runtime, host.close());
}

TEST(PeerStreams, AWriteThatMustNotWaitTakesWhatTheSendBufferHasRoomFor) {
  TransportConfig transport;
  transport.stream_window_bytes = 1024;
  transport.max_stream_window_bytes = 1024;
  transport.send_buffer_bytes = 16 * 1024;
  ConnectedPair pair(transport);
  // The peer reads nothing until the end, so at most its window of what was sent is
  // acknowledged and leaves the buffer meanwhile.
  struct Step {
    const char* name;
    std::size_t bytes;
    std::size_t least;
    std::size_t most;
  };
  // After "fits", between 0 and 1000 bytes may have been acknowledged, so the third step finds
  // 15384 to 16384 bytes of room. It fills the buffer, and as the peer's window lets at most 1024
  // bytes go, "full" can take no more than that.
  const std::vector<Step> steps = {
      {"nothing", 0, 0, 0},
      {"fits", 1000, 1000, 1000},
      {"more_than_the_room", 20 * 1024, 16 * 1024 - 1000, 16 * 1024},
      {"full", 4096, 0, 1024},
  };
  auto outcome = run(
      pair.runtime,
      [](Connection client, Connection server,
         const std::vector<Step>& steps) -> rt::Task<std::string> {
        auto stream = co_await client.open_bi();
        if (!stream) co_return "no stream";
        std::size_t total = 0;
        for (const auto& step : steps) {
          const std::string bytes(step.bytes, 'w');
          auto taken = stream->send.try_write(std::as_bytes(std::span(bytes.data(), bytes.size())));
          // A failed call and a count of 0 are different answers: a full buffer must give 0, not
          // an error.
          if (!taken || *taken < step.least || *taken > step.most)
            co_return std::string(step.name) + ": took " +
                (taken ? std::to_string(*taken) : "none");
          total += *taken;
        }
        if (!stream->send.finish()) co_return "finish failed";
        const std::string more = "late";
        // After finish the call has to fail outright; a count of 0 would look like a full buffer
        // worth trying again.
        if (stream->send.try_write(std::as_bytes(std::span(more.data(), more.size()))))
          co_return "took bytes after the end";
        auto accepted = co_await server.accept_bi();
        if (!accepted) co_return "not accepted";
        auto received = co_await accepted->recv.read_to_end(64 * 1024);
        // The reported counts must add up to what arrives, so no byte was claimed without being
        // sent and none was sent without being claimed.
        if (!received || received->size() != total) co_return "the peer read other bytes";
        co_return "ok";
      }(pair.client_connection, pair.server_connection, steps));
  EXPECT_EQ(outcome, "ok");
}

TEST(PeerStreams, AResetStreamAndAStoppedStreamReachTheOtherSide) {
  ConnectedPair pair;
  auto outcome =
      run(pair.runtime, [](Connection client, Connection server) -> rt::Task<std::string> {
        auto stream = co_await client.open_bi();
        (void)co_await stream->send.write(std::string_view("partial"));
        auto accepted = co_await server.accept_bi();
        stream->send.reset(7);
        auto read = co_await accepted->recv.read_to_end(1024);
        // Receiving "partial" as if it were the whole stream would be wrong: the read must fail,
        // and with the code for a reset.
        if (read || read.error().code != ErrorCode::stream_reset) co_return "reset not seen";
        // The server stops reading the client's next stream; the client's writes then fail.
        auto second = co_await client.open_bi();
        (void)co_await second->send.write(std::string_view("hello"));
        auto accepted_second = co_await server.accept_bi();
        accepted_second->recv.stop(9);
        // The stop has to travel to the client first, so early writes may still succeed. A hundred
        // tries 10 ms apart give it about a second.
        for (int i = 0; i < 100; ++i) {
          auto written = co_await second->send.write(std::string_view("more"));
          if (!written)
            co_return written.error().code == ErrorCode::stream_stopped ? "ok"
                                                                        : written.error().message;
          asio::steady_timer timer(co_await asio::this_coro::executor, 10ms);
          co_await timer.async_wait(rt::nothrow);
        }
        co_return "stop not seen";
      }(pair.client_connection, pair.server_connection));
  EXPECT_EQ(outcome, "ok");
}

TEST(PeerStreams, TheLastBytesAndTheEndReachThePeerWhenTheSenderStopsReadingAtOnce) {
  ConnectedPair pair;
  // A server that answers, finishes and drops its receiving half at once (the peer is
  // told to stop sending) must still deliver its answer: a race, so tried many times.
  auto delivered = run(pair.runtime, [](Connection client, Connection server) -> rt::Task<int> {
    int done = 0;
    for (int i = 0; i < 30; ++i) {
      auto stream = co_await client.open_bi();
      if (!stream) co_return done;
      (void)co_await stream->send.write(std::string_view("request"));
      {
        // Lives only in this inner block, so the server's stream is destroyed right after finish.
        // The client never ends its own side, so the receiving half is dropped before its end was
        // seen.
        auto accepted = co_await server.accept_bi();
        if (!accepted) co_return done;
        std::array<std::byte, 7> request;
        (void)co_await accepted->recv.read(request);
        (void)co_await accepted->send.write(std::string_view("last words"));
        (void)accepted->send.finish();
      }
      auto answer = co_await rt::with_timeout(rt::steady_clock(), 5s, stream->recv.read_to_end(64));
      if (!answer || !*answer || **answer != "last words") co_return done;
      ++done;
    }
    co_return done;
  }(pair.client_connection, pair.server_connection));
  EXPECT_EQ(delivered, 30);
}

TEST(PeerStreams, AResetAfterTheEndLeavesTheArrivedBytesToRead) {
  ConnectedPair pair;
  auto text = run(pair.runtime, [](Connection client, Connection server) -> rt::Task<std::string> {
    auto stream = co_await client.open_bi();
    (void)co_await stream->send.write(std::string_view("the last answer"));
    (void)stream->send.finish();
    // Before the peer acknowledged the end, as an endpoint answering STOP_SENDING does.
    stream->send.reset(0);
    auto accepted = co_await server.accept_bi();
    // Gives the bytes, the end and the reset time to arrive before the read. An earlier read could
    // take the text before the reset came and would prove nothing.
    asio::steady_timer timer(co_await asio::this_coro::executor, 200ms);
    co_await timer.async_wait(rt::nothrow);
    auto read = co_await accepted->recv.read_to_end(1024);
    co_return read ? *read : read.error().message;
  }(pair.client_connection, pair.server_connection));
  EXPECT_EQ(text, "the last answer");
}

}  // namespace
}  // namespace quorvel::peer
