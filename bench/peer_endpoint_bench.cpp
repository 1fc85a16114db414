// Loopback figures of the peer endpoint: handshake time (from connect to the first
// byte back on the first stream) and one stream's throughput. Prints key=value lines.
//
//   quorvel_peer_endpoint_bench [HANDSHAKES] [STREAM_BYTES]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <vector>

#include "quorvel/peer/endpoint.hpp"
#include "quorvel/peer_echo/echo_server.hpp"
#include "quorvel/rt/run_task.hpp"
#include "quorvel/rt/runtime.hpp"

namespace {

using namespace quorvel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Client and server must name the same protocol, so bind() and both dialling coroutines use this
// one constant.
constexpr const char* alpn = "agent-tessel/1";

// Blocks the calling thread until the coroutine has finished on the runtime's threads. Each call
// gets a strand of its own, so the steps of its task do not overlap.
template <class T>
T block_on(rt::Runtime& runtime, rt::Task<T> task) {
  return rt::block_on(asio::make_strand(runtime.executor()), std::move(task), "benchmark",
                      rt::EscapedException::rethrown);
}

peer::Endpoint bind(rt::Runtime& runtime) {
  auto endpoint = peer::Builder::empty().default_preset().alpns({alpn}).bind(runtime.executor());
  if (!endpoint) {
    std::fprintf(stderr, "bind failed: %s\n", endpoint.error().message.c_str());
    std::exit(1);
  }
  return *endpoint;
}

peer::SocketAddress loopback_of(const peer::Endpoint& endpoint) {
  return peer::SocketAddress(asio::ip::address_v4::loopback(),
                             endpoint.bound_sockets().front().port());
}

// Every stream: the first byte is answered at once, the rest is drained, and one more
// byte marks the end, so a dialler can time both the first answer and the whole transfer.
rt::Task<> serve_connection(peer::Connecting connecting) {
  auto connection = co_await connecting.handshake(5s);
  if (!connection) co_return;
  // One stream is served per connection, which is all that either measurement opens.
  auto stream = co_await connection->accept_bi();
  if (!stream) co_return;
  std::vector<std::byte> buffer(1 << 20);
  bool answered = false;
  // Runs until a read fails or returns zero. Only the first chunk is answered, with its first
  // byte. The final wait for closed() keeps this coroutine and its connection handle alive until
  // the dialler is done.
  for (;;) {
    auto n = co_await stream->recv.read(buffer);
    if (!n || *n == 0) break;
    if (!answered) {
      answered = true;
      (void)co_await stream->send.write(std::span(buffer.data(), 1));
    }
  }
  (void)co_await stream->send.write(std::string_view("."));
  (void)stream->send.finish();
  (void)co_await connection->closed();
}

// Connects one after another, so the handshakes do not compete with each other. A failed attempt
// is left out, and the result may therefore hold fewer than `count` values.
rt::Task<std::vector<double>> handshakes(peer::Endpoint client, peer::EndpointId server,
                                         peer::SocketAddress address, int count) {
  std::vector<double> millis;
  std::array<std::byte, 1> one{std::byte{'x'}};
  for (int i = 0; i < count; ++i) {
    auto started = Clock::now();
    auto connection = co_await client.connect(server, address, alpn, 5s);
    if (!connection) continue;
    auto stream = co_await connection->open_bi();
    if (!stream) continue;
    (void)co_await stream->send.write(one);
    std::array<std::byte, 1> answer;
    auto n = co_await stream->recv.read(answer);
    // The time is taken before the answer is checked, and covers connecting, opening the stream,
    // writing one byte and reading one back.
    auto took = Clock::now() - started;
    if (n && *n == 1) millis.push_back(std::chrono::duration<double, std::milli>(took).count());
    // The stream was not finished, so closing the connection is what ends the server's read loop.
    connection->close(0, "done");
  }
  co_return millis;
}

// Returns the seconds for the whole transfer, or -1 for any failure, which main tells apart by its
// sign.
rt::Task<double> stream_seconds(peer::Endpoint client, peer::EndpointId server,
                                peer::SocketAddress address, std::uint64_t bytes) {
  auto connection = co_await client.connect(server, address, alpn, 5s);
  if (!connection) co_return -1;
  auto stream = co_await connection->open_bi();
  if (!stream) co_return -1;
  std::vector<std::byte> chunk(1 << 20, std::byte{'q'});
  auto started = Clock::now();
  for (std::uint64_t sent = 0; sent < bytes; sent += chunk.size()) {
    // The last piece may be short: 1.5 MiB goes out as 1 MiB and then 512 KiB.
    auto size = std::min<std::uint64_t>(chunk.size(), bytes - sent);
    if (!co_await stream->send.write(std::span(chunk.data(), size))) co_return -1;
  }
  (void)stream->send.finish();
  // The server sends its end mark only after draining the stream, so the time covers delivery and
  // not just the local writes. The full answer is two bytes, the echoed first byte and the mark.
  // With zero bytes sent only the mark comes back, which counts as failure.
  auto answer = co_await stream->recv.read_to_end(16);
  auto took = Clock::now() - started;
  connection->close(0, "done");
  if (!answer || answer->size() != 2) co_return -1;
  co_return std::chrono::duration<double>(took).count();
}

}  // namespace

int main(int argc, char** argv) {
  int count = argc > 1 ? std::atoi(argv[1]) : 200;
  std::uint64_t bytes = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : (1ull << 30);
  rt::Runtime runtime(4, 2);
  auto server = bind(runtime);
  auto client = bind(runtime);
  // Has to run before the client dials, and serves both measurements until it is cancelled below.
  rt::ScopedTask serving(runtime.executor(),
                         peer_echo::serve_each_connection(server, serve_connection),
                         "bench server");

  auto millis = block_on(runtime, handshakes(client, server.id(), loopback_of(server), count));
  // The median and the 90th percentile are read by index, which needs sorted values. With 200
  // samples they are at indexes 100 and 180; multiplying by 9 before dividing by 10 keeps the
  // precision in whole numbers.
  std::sort(millis.begin(), millis.end());
  if (millis.empty()) {
    std::fprintf(stderr, "no handshake succeeded\n");
    return 1;
  }
  std::printf("quic_handshakes=%zu\n", millis.size());
  std::printf("quic_handshake_median_ms=%.3f\n", millis[millis.size() / 2]);
  std::printf("quic_handshake_p90_ms=%.3f\n", millis[millis.size() * 9 / 10]);

  double seconds =
      block_on(runtime, stream_seconds(client, server.id(), loopback_of(server), bytes));
  // Catches the -1 of a failed transfer and also keeps zero out of the division below.
  if (seconds <= 0) {
    std::fprintf(stderr, "the stream transfer failed\n");
    return 1;
  }
  std::printf("quic_stream_bytes=%llu\n", static_cast<unsigned long long>(bytes));
  // Megabytes here are powers of ten, so 1 GiB counts as about 1073.7 MB.
  std::printf("quic_stream_mb_per_s=%.1f\n", static_cast<double>(bytes) / seconds / 1e6);
  std::fflush(stdout);

  serving.cancel();
  // The endpoints are parameters, not captures, because a coroutine copies its parameters into its
  // own frame, while captures stay in the temporary lambda object.
  block_on(runtime, [](peer::Endpoint a, peer::Endpoint b) -> rt::Task<int> {
    co_await a.close();
    co_await b.close();
    co_return 0;
  }(client, server));
  return 0;
}
