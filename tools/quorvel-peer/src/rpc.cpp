// rpc METHOD [BODY] [--timeout-ms N]: one request on an RPC stream of the host.

#include <iostream>

#include "quorvel/peer_client/host_stream.hpp"
#include "subcommands.hpp"

namespace quorvel::peer_tool {
namespace {

using peer_client::Failure;
using peer_client::HostStream;

constexpr std::chrono::milliseconds kDefaultDeadline{30'000};
// The host answers by the deadline; allow for the way there and back.
constexpr std::chrono::milliseconds kAnswerMargin{10'000};

// With only METHOD given, the body is the JSON text null and the deadline 30 seconds.
struct Call {
  std::string method;
  std::string body = "null";
  std::chrono::milliseconds deadline = kDefaultDeadline;
};

// Takes one or two positional arguments: `Ping` alone keeps the default body, while a third
// argument gives nothing, as does a timeout that does not parse.
std::optional<Call> parse_call(const std::vector<std::string>& arguments) {
  auto split = split_arguments(arguments, {"--timeout-ms"});
  if (!split || split->positional.empty() || split->positional.size() > 2) return std::nullopt;
  Call call{split->positional[0]};
  if (split->positional.size() == 2) call.body = split->positional[1];
  if (auto text = split->option("--timeout-ms")) {
    auto deadline = parse_milliseconds(*text);
    if (!deadline) return std::nullopt;
    call.deadline = *deadline;
  }
  return call;
}

// Opens the stream, sends the request and waits for one frame; the first step that fails supplies
// the returned error. An error code inside the response still counts as success here and is left
// to run().
rt::Task<peer_client::Result<wyr_protocol::RpcResponse>> call_host(peer::Connection connection,
                                                                   Call call) {
  wyr_protocol::StreamOpen open;
  open.kind = static_cast<std::int32_t>(wyr_protocol::StreamKind::Rpc);
  auto opening =
      HostStream::open(connection, std::move(open), peer_client::kLargestFrameLimit, kAnswerMargin);
  auto stream = co_await std::move(opening);
  if (!stream) co_return std::unexpected(stream.error());
  wyr_protocol::RpcRequest request;
  // The stream carries a single request, so a constant id is enough to match the answer.
  request.rpc_id = "1";
  request.method = call.method;
  request.body_json = call.body;
  // Clamped before the narrowing cast, which would otherwise wrap: 4,294,967,296 ms would become 0
  // rather than 4,294,967,295.
  request.timeout_ms =
      static_cast<std::uint32_t>(std::min<std::int64_t>(call.deadline.count(), UINT32_MAX));
  const wyr_protocol::Frame frame = std::move(request);
  auto sent = co_await stream->send(frame);
  if (!sent) co_return std::unexpected(sent.error());
  // The deadline counts for at most 30 seconds in this wait: 5,000 ms waits 15 seconds and 60,000
  // ms waits 40, though the request still carries the full 60,000.
  auto answer_limit = std::min(call.deadline, std::chrono::milliseconds(30'000)) + kAnswerMargin;
  auto answered = co_await stream->receive(answer_limit);
  stream->finish();
  if (!answered) co_return std::unexpected(answered.error());
  auto* response = std::get_if<wyr_protocol::RpcResponse>(&answered->message);
  if (!response || response->rpc_id != "1") {
    co_return std::unexpected(Failure::request_unanswered());
  }
  co_return std::move(*response);
}

rt::Task<int> run(HostDialler dialler, peer::EndpointId host, peer::SocketAddress address,
                  std::string alpn, std::chrono::milliseconds handshake_limit, Call call) {
  auto connecting = dialler.connect(host, address, alpn, handshake_limit);
  auto connection = co_await std::move(connecting);
  if (!connection) co_return print_failure(Failure::network(connection.error()));
  auto calling = call_host(*connection, std::move(call));
  auto response = co_await std::move(calling);
  // Closed before the result is examined, so that a failed call closes the connection too.
  connection->close(0, "done");
  if (!response) co_return print_failure(response.error());
  // An error answered by the host is printed in the same form as a failed connection or stream,
  // also with status 1.
  if (!response->error_code.empty()) {
    co_return print_failure(Failure{response->error_code, response->error_message});
  }
  std::cout << response->body_json << "\n";
  co_return 0;
}

}  // namespace

int rpc(Tool& tool) {
  return run_against_host(tool, parse_call, run);
}

}  // namespace quorvel::peer_tool
