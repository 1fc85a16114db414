// hold: one connection with an RPC stream open, kept until standard input closes or the
// host closes the connection; each input line "METHOD [BODY]" is one request on the stream.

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

using peer_client::kStepLimit;

constexpr std::chrono::milliseconds kAnswerLimit{40'000};

// One request on the held stream; what it printed.
rt::Task<json::Json> ask(HostStream* stream, std::uint64_t id, const std::string& line) {
  if (!stream) co_return json::Json{{"failed", peer_client::Failure::no_stream_open().to_json()}};
  auto space = line.find(' ');
  wyr_protocol::RpcRequest request;
  request.rpc_id = std::to_string(id);
  request.method = line.substr(0, space);
  request.body_json = space == std::string::npos ? "null" : line.substr(space + 1);
  request.timeout_ms = 30'000;
  const wyr_protocol::Frame frame = std::move(request);
  auto sent = co_await stream->send(frame);
  if (!sent) co_return json::Json{{"failed", sent.error().to_json()}};
  auto answered = co_await stream->receive(kAnswerLimit);
  if (!answered) co_return json::Json{{"failed", answered.error().to_json()}};
  auto* response = std::get_if<wyr_protocol::RpcResponse>(&answered->message);
  if (!response || response->rpc_id != std::to_string(id)) {
    co_return json::Json{{"failed", peer_client::Failure::request_unanswered().to_json()}};
  }
  if (!response->error_code.empty()) {
    co_return json::Json{
        {"answered",
         {{"rpcId", response->rpc_id},
          {"error", {{"code", response->error_code}, {"message", response->error_message}}}}}};
  }
  co_return json::Json{{"answered", {{"rpcId", response->rpc_id}, {"body", response->body_json}}}};
}

// Sends each line of standard input as a request on the held stream and prints its
// answer; completes at the end of the input (or when it cannot be read). A copy of the
// descriptor is read, so that the read can be abandoned when the host closes first.
rt::Task<> serve_input(HostStream* stream) {
  asio::posix::stream_descriptor input(co_await asio::this_coro::executor);
  const int copy = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) co_return;
  asio::error_code assigned;
  input.assign(copy, assigned);
  if (assigned) {
    ::close(copy);
    co_return;
  }
  std::string pending;
  std::uint64_t next_id = 1;
  for (;;) {
    auto [error, n] =
        co_await asio::async_read_until(input, asio::dynamic_buffer(pending), '\n', rt::nothrow);
    if (error || n == 0) co_return;
    std::string line = pending.substr(0, n - 1);
    pending.erase(0, n);
    if (line.empty()) continue;
    auto asking = ask(stream, next_id++, line);
    print_line(co_await std::move(asking));
  }
}

rt::Task<int> run(HostDialler dialler, peer::EndpointId host, peer::SocketAddress address,
                  std::string alpn, std::chrono::milliseconds handshake_limit) {
  auto connecting = dialler.connect(host, address, alpn, handshake_limit);
  auto connection = co_await std::move(connecting);
  if (!connection) {
    print_line(peer_client::Failure::network(connection.error()).to_json());
    co_return 1;
  }
  wyr_protocol::StreamOpen open;
  open.kind = static_cast<std::int32_t>(wyr_protocol::StreamKind::Rpc);
  auto opening =
      HostStream::open(*connection, std::move(open), peer_client::kLargestFrameLimit, kStepLimit);
  auto stream = co_await std::move(opening);
  HostStream* held = stream ? &*stream : nullptr;
  if (stream) {
    print_line(
        {{"opened", {{"frameLimit", stream->frame_limit()}, {"path", path_kind(*connection)}}}});
  } else {
    print_line({{"refused", stream.error().to_json()}});
  }

  using namespace asio::experimental::awaitable_operators;
  auto ending = serve_input(held);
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
  return block_on(tool.runtime,
                  run(tool.dialler(), host, address, tool.options.alpn, tool.options.timeout));
}

}  // namespace quorvel::peer_tool
