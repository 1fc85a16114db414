// One stream's throughput and a small message's round trip between two endpoints on
// loopback, through a quorvel-relay beside the direct path, measured in the same run.
// Prints key=value lines, then the two paths side by side with their ratio.
//
//   peer_relay_path --relay BINARY [--bytes N] [--round-trips N] [--rate BYTES_PER_S]
//
// The relay's per-client rate (--rate, default 4 GB/s here) is set far above the path's
// speed, so that the figure is the path's and not the relay's bound (8 MiB/s by default).

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <asio/experimental/awaitable_operators.hpp>

#include "quorvel/peer/endpoint.hpp"
#include "quorvel/peer_echo/echo_server.hpp"
#include "quorvel/relay_testing/relay_testing.hpp"
#include "quorvel/rt/run_task.hpp"
#include "quorvel/rt/runtime.hpp"

namespace {

using namespace quorvel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Offered by both endpoints in bind() and named again in dial(); the two sides must agree on it
// for the handshake to succeed.
constexpr const char* alpn = "agent-tessel/1";
constexpr std::size_t kMessageBytes = 64;

// The default transfer is 256 MiB, that is 268435456 bytes in each direction.
struct Settings {
  std::filesystem::path relay_binary;
  std::uint64_t bytes = 256ull << 20;
  int round_trips = 2000;
  std::uint64_t rate = 4'000'000'000ull;
};

// Runs one task on a fresh strand and holds the calling thread until its result is there. Meant
// for main's thread: called from one of the runtime's workers, it would tie that worker up.
template <class T>
T block_on(rt::Runtime& runtime, rt::Task<T> task) {
  return rt::block_on(asio::make_strand(runtime.executor()), std::move(task), "benchmark",
                      rt::EscapedException::rethrown);
}

// Being noreturn, it lets callers use an expected or optional value straight after the failed
// check.
[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "peer_relay_path: %s\n", message.c_str());
  std::exit(1);
}

// Server and client are built alike, with a relay map holding just the one test relay, so both can
// meet there.
peer::Endpoint bind(rt::Runtime& runtime, const peer::RelayConfig& relay) {
  auto endpoint = peer::Builder::empty()
                      .default_preset()
                      .alpns({alpn})
                      .relay_mode(peer::RelayMode::custom(peer::RelayMap({relay})))
                      .bind(runtime.executor());
  if (!endpoint) fail("bind failed: " + endpoint.error().message);
  return *endpoint;
}

// Only the port comes from the endpoint's first bound socket; the address is replaced by
// 127.0.0.1. There must be at least one bound socket, since front() on an empty list is undefined.
peer::SocketAddress loopback_of(const peer::Endpoint& endpoint) {
  return peer::SocketAddress(asio::ip::address_v4::loopback(),
                             endpoint.bound_sockets().front().port());
}

// The dial's arguments live in its own frame: the endpoint's connect keeps references.
template <class Address>
rt::Task<peer::Result<peer::Connection>> dial(peer::Endpoint client, peer::EndpointId server,
                                              Address address) {
  // Address is a socket address for the direct path and a relay address for the relayed one;
  // either way the attempt gets 10 seconds.
  auto connecting = client.connect(server, address, alpn, 10s);
  co_return co_await std::move(connecting);
}

struct PathFigures {
  std::string path;  // the connection's selected path, as its paths name it
  double stream_mb_per_s = 0;
  double round_trip_median_us = 0;
  double round_trip_p99_us = 0;
};

// Looks the selected path's id up among the connection's paths and names it by the type of its
// remote address. Without a selection, or when the id is no longer listed, the answer is
// "unknown".
const char* path_kind(const peer::Connection& connection) {
  const auto selected = connection.selected_path();
  for (const auto& path : connection.paths()) {
    if (selected && path.id == *selected) {
      return std::holds_alternative<peer::RelayAddress>(path.remote) ? "relay" : "direct";
    }
  }
  return "unknown";
}

// Reads exactly `size` bytes; false when the stream ends first.
rt::Task<bool> read_exactly(peer::RecvStream& recv, std::span<std::byte> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    // A read may return less than asked. If 40 of 64 bytes arrive, the next read fills the
    // remaining 24 from offset 40.
    auto n = co_await recv.read(buffer.subspan(done));
    if (!n || *n == 0) co_return false;
    done += *n;
  }
  co_return true;
}

// Writes in 1 MiB chunks with a shorter last one: 2.5 MiB goes out as 1 MiB, 1 MiB and 512 KiB.
// The closing finish() marks the stream's end, which lets the echo end and drain() return.
rt::Task<bool> send_all(peer::SendStream& send, std::uint64_t bytes) {
  std::vector<std::byte> chunk(1 << 20, std::byte{'q'});
  for (std::uint64_t sent = 0; sent < bytes; sent += chunk.size()) {
    const auto size = std::min<std::uint64_t>(chunk.size(), bytes - sent);
    if (!co_await send.write(std::span(chunk.data(), size))) co_return false;
  }
  co_return send.finish().has_value();
}

// The bytes read until the stream's end.
rt::Task<std::uint64_t> drain(peer::RecvStream& recv) {
  std::vector<std::byte> buffer(1 << 20);
  std::uint64_t total = 0;
  for (;;) {
    auto n = co_await recv.read(buffer);
    // An error and a clean end both return the count so far; measure() tells them apart by
    // comparing it with the bytes sent.
    if (!n || *n == 0) co_return total;
    total += *n;
  }
}

// On one connection: `round_trips` messages of 64 bytes, each waiting for its echo, then
// one stream of `bytes` sent while its echo is drained.
rt::Task<std::optional<PathFigures>> measure(peer::Connection connection, Settings settings) {
  PathFigures figures;
  // Sampled once, before any traffic, so the label names the path at the start and does not follow
  // a later change.
  figures.path = path_kind(connection);
  auto stream = co_await connection.open_bi();
  if (!stream) co_return std::nullopt;
  std::vector<std::byte> message(kMessageBytes, std::byte{'m'});
  std::vector<std::byte> echoed(kMessageBytes);
  std::vector<double> micros;
  // One message is in flight at a time, so each sample is a pure round trip: from before the write
  // until the last echoed byte is read.
  for (int i = 0; i < settings.round_trips; ++i) {
    const auto started = Clock::now();
    if (!co_await stream->send.write(message)) co_return std::nullopt;
    if (!co_await read_exactly(stream->recv, echoed)) co_return std::nullopt;
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - started).count());
  }
  (void)stream->send.finish();
  std::sort(micros.begin(), micros.end());
  // After sorting, 2000 samples give index 1000 for the median and 1980 for p99. parse() refuses a
  // count below 1, so neither index can leave the vector; a single sample serves for both.
  figures.round_trip_median_us = micros[micros.size() / 2];
  figures.round_trip_p99_us = micros[micros.size() * 99 / 100];

  auto bulk = co_await connection.open_bi();
  if (!bulk) co_return std::nullopt;
  using namespace asio::experimental::awaitable_operators;
  const auto started = Clock::now();
  // The echo is drained alongside, so that neither direction's window stalls the other.
  auto [sent, echoed_bytes] = co_await (send_all(bulk->send, settings.bytes) && drain(bulk->recv));
  // The clock stops when both sides are done, the last echoed byte included. The bytes are counted
  // once although they travel there and back: 268435456 bytes in 0.5 s gives 536.9 MB/s, in units
  // of 10^6 bytes.
  const auto took = Clock::now() - started;
  if (!sent || echoed_bytes != settings.bytes) co_return std::nullopt;
  figures.stream_mb_per_s =
      static_cast<double>(settings.bytes) / std::chrono::duration<double>(took).count() / 1e6;
  co_return figures;
}

std::optional<Settings> parse(int argc, char** argv) {
  Settings settings;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view name = argv[i];
    const char* value = argv[i + 1];
    if (name == "--relay")
      settings.relay_binary = value;
    else if (name == "--bytes")
      settings.bytes = std::strtoull(value, nullptr, 10);
    else if (name == "--round-trips")
      settings.round_trips = std::atoi(value);
    else if (name == "--rate")
      settings.rate = std::strtoull(value, nullptr, 10);
    else
      return std::nullopt;
  }
  // The program name plus whole pairs makes an odd argc, so an even one means an option lacks its
  // value. Text that is not a number converts to 0, which the checks on bytes and round trips also
  // turn away.
  if (argc % 2 == 0 || settings.relay_binary.empty() || settings.bytes == 0 ||
      settings.round_trips <= 0) {
    return std::nullopt;
  }
  return settings;
}

void print(const PathFigures& figures, const char* name) {
  std::printf("%s_path=%s\n", name, figures.path.c_str());
  std::printf("%s_stream_mb_per_s=%.1f\n", name, figures.stream_mb_per_s);
  std::printf("%s_round_trip_median_us=%.1f\n", name, figures.round_trip_median_us);
  std::printf("%s_round_trip_p99_us=%.1f\n", name, figures.round_trip_p99_us);
}

}  // namespace

int main(int argc, char** argv) {
  auto settings = parse(argc, argv);
  if (!settings) {
    std::fputs(
        "usage: peer_relay_path --relay BINARY [--bytes N] [--round-trips N] [--rate "
        "BYTES_PER_S]\n",
        stderr);
    return 2;
  }
  const auto folder =
      std::filesystem::temp_directory_path() / fmt::format("quorvel-relay-path-{}", ::getpid());
  auto certificates = relay_testing::make_certificates(folder);
  if (!certificates) fail(certificates.error());
  auto relay = relay_testing::RelayProcess::start(
      settings->relay_binary, folder,
      relay_testing::relay_arguments(*certificates, "127.0.0.1:0",
                                     {"--rate", std::to_string(settings->rate)}));
  if (!relay) fail(relay.error());
  // Built only after the relay has started, because its port is chosen then. The CA file lets the
  // endpoints verify the relay's test certificate.
  const peer::RelayConfig relay_entry{fmt::format("https://127.0.0.1:{}/", relay->port()),
                                      std::nullopt, certificates->ca_file.string()};

  // Locals are destroyed in reverse order, so the runtime declared here outlives the endpoints and
  // the serving task that run on it.
  rt::Runtime runtime(4, 2);
  auto server = bind(runtime, relay_entry);
  auto client = bind(runtime, relay_entry);
  // Every stream is echoed back as it arrives, a megabyte read at a time.
  rt::ScopedTask serving(runtime.executor(), peer_echo::serve_echo(server, {10s, 1 << 20, {}}),
                         "bench server");

  // Takes the dial as a callable, so nothing is started before the call. Inside, the parameter
  // hides the dial() template; the lambdas passed in still reach the template.
  const auto run_path = [&](const char* name, auto dial) {
    auto connection = block_on(runtime, dial());
    if (!connection) fail(fmt::format("the {} dial failed: {}", name, connection.error().message));
    auto figures = block_on(runtime, measure(*connection, *settings));
    // Closed before the result is checked, so the direct connection is finished with by the time
    // the relayed one is dialled.
    connection->close(0, "done");
    if (!figures) fail(fmt::format("the {} measurement failed", name));
    print(*figures, name);
    return *figures;
  };
  const auto direct =
      run_path("direct", [&] { return dial(client, server.id(), loopback_of(server)); });
  const peer::RelayAddress relay_address{relay_entry.url};
  // The relayed dial gives the client no address but the relay's, so the server has to be
  // connected there first.
  if (!block_on(runtime, server.wait_relay(relay_entry.url, peer::RelayLink::connected, 10s))) {
    fail("the server did not register at the relay");
  }
  const auto relayed = run_path("relay", [&] { return dial(client, server.id(), relay_address); });
  std::fflush(stdout);

  std::printf("== summary (loopback, %llu bytes, %d round trips of %zu bytes)\n",
              static_cast<unsigned long long>(settings->bytes), settings->round_trips,
              kMessageBytes);
  // A stream ratio below 1 means the relay is slower, while for round trips it is a ratio above 1.
  // For instance, 300 against 400 MB/s prints 0.75, and 150 against 100 us prints 1.50.
  std::printf("stream       direct %8.1f MB/s   relay %8.1f MB/s   relay/direct %.2f\n",
              direct.stream_mb_per_s, relayed.stream_mb_per_s,
              relayed.stream_mb_per_s / direct.stream_mb_per_s);
  std::printf(
      "round trip   direct %8.1f us     relay %8.1f us     relay/direct %.2f (median; p99 %.1f / "
      "%.1f us)\n",
      direct.round_trip_median_us, relayed.round_trip_median_us,
      relayed.round_trip_median_us / direct.round_trip_median_us, direct.round_trip_p99_us,
      relayed.round_trip_p99_us);

  // Closing the endpoints ends the server's loop and its connections' tasks by themselves.
  block_on(runtime,
           [](peer::Endpoint a, peer::Endpoint b, rt::ScopedTask& serving) -> rt::Task<int> {
             // The endpoints are passed as parameters, so copies live in the coroutine's frame;
             // serving stays a reference because main's object outlasts the blocking call. Joining
             // comes last, since the serving loop ends only once the server is closed.
             co_await a.close();
             co_await b.close();
             co_await serving.join();
             co_return 0;
           }(client, server, serving));
  // The relay is stopped after the endpoints have closed and before its folder is removed. A
  // non-zero status from it fails the benchmark even when every figure was printed.
  const int stopped = relay->stop();
  std::filesystem::remove_all(folder);
  return stopped == 0 ? 0 : 1;
}
