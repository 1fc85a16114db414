// hold: one connection with an RPC stream open, kept until standard input closes or the
// host closes the connection.

#include <fcntl.h>
#include <unistd.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include <array>
#include <iostream>

#include "connection_report.hpp"
#include "quorvel/peer_client/host_stream.hpp"
#include "subcommands.hpp"

namespace quorvel::peer_tool {
namespace {

using peer_client::HostStream;

constexpr std::chrono::milliseconds kStepLimit{10'000};

// Completes at the end of standard input (or when it cannot be read). A copy of the
// descriptor is watched, so that the read can be abandoned when the host closes first.
rt::Task<> input_ended() {
  asio::posix::stream_descriptor input(co_await asio::this_coro::executor);
  const int copy = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) co_return;
  asio::error_code assigned;
  input.assign(copy, assigned);
  if (assigned) {
    ::close(copy);
    co_return;
  }
  std::array<char, 4096> buffer;
  for (;;) {
    auto [error, n] = co_await input.async_read_some(asio::buffer(buffer), rt::nothrow);
    if (error || n == 0) co_return;
  }
}

rt::Task<int> run(peer::Endpoint endpoint, peer::EndpointId host, peer::SocketAddress address,
                  std::string alpn, std::chrono::milliseconds handshake_limit) {
  auto connecting = endpoint.connect(host, address, alpn, handshake_limit);
  auto connection = co_await std::move(connecting);
  if (!connection) {
    print_line(peer_client::Failure{"network_error", connection.error().message}.to_json());
    co_return 1;
  }
  wyr_protocol::StreamOpen open;
  open.kind = static_cast<std::int32_t>(wyr_protocol::StreamKind::Rpc);
  auto opening = HostStream::open(*connection, std::move(open), peer_client::kLargestFrameLimit, kStepLimit);
  auto stream = co_await std::move(opening);
  if (stream) {
    print_line({{"opened", {{"frameLimit", stream->frame_limit()}}}});
  } else {
    print_line({{"refused", stream.error().to_json()}});
  }

  using namespace asio::experimental::awaitable_operators;
  auto ending = input_ended();
  auto closing = connection->closed();
  auto raced = co_await (std::move(ending) || std::move(closing));
  if (raced.index() == 0) connection->close(0, "done");
  auto closing_now = connection->closed();
  auto closed = co_await std::move(closing_now);
  print_line({{"closed", close_json(closed)}});
  co_return 0;
}

}  // namespace

int hold(Tool& tool) {
  if (!tool.options.arguments.empty()) {
    std::cerr << kUsage;
    return 2;
  }
  peer::EndpointId host;
  peer::SocketAddress address;
  if (!tool.host(host, address)) return 2;
  return block_on(tool.runtime, run(tool.endpoint, host, address, tool.options.alpn, tool.options.timeout));
}

}  // namespace quorvel::peer_tool
