// flood [--streams N] [--requests N] [--method M] [--body B] [--wait-ms N]: RPC streams
// and requests on one connection as fast as the host takes them, then how far it went
// and how the host ended the connection, as one JSON line.

#include <iostream>

#include "connection_report.hpp"
#include "quorvel/peer_client/host_stream.hpp"
#include "subcommands.hpp"

namespace quorvel::peer_tool {
namespace {

using peer_client::Failure;
using peer_client::HostStream;

using peer_client::kStepLimit;

struct Flood {
  std::uint64_t streams = 1;
  std::uint64_t requests = 0;
  std::string method = "Ping";
  std::string body = "null";
  std::chrono::milliseconds wait{2'000};
};

// Arguments are taken in pairs, and a repeated option keeps its last value. For "--streams 4
// --wait-ms" there are three arguments, so at i = 2 the value is missing and the parse fails.
std::optional<Flood> parse_flood(const std::vector<std::string>& arguments) {
  Flood flood;
  for (std::size_t i = 0; i < arguments.size(); i += 2) {
    if (i + 1 >= arguments.size()) return std::nullopt;
    const auto& name = arguments[i];
    const auto& value = arguments[i + 1];
    if (name == "--streams" || name == "--requests") {
      auto count = parse_count(value);
      if (!count) return std::nullopt;
      (name == "--streams" ? flood.streams : flood.requests) = *count;
    } else if (name == "--method") {
      flood.method = value;
    } else if (name == "--body") {
      flood.body = value;
    } else if (name == "--wait-ms") {
      auto wait = parse_milliseconds(value);
      if (!wait) return std::nullopt;
      flood.wait = *wait;
    } else {
      return std::nullopt;
    }
  }
  // Zero streams would leave nothing to open; zero requests is allowed and only opens streams.
  if (flood.streams == 0) return std::nullopt;
  return flood;
}

// Filled in by both run and send_requests, so counts reached before a failure are still reported.
// A set failure also stops the opening of further streams.
struct Outcome {
  std::uint64_t streams = 0;
  std::uint64_t answered = 0;
  std::optional<Failure> failure;
};

rt::Task<peer_client::Result<HostStream>> open_rpc_stream(peer::Connection& connection) {
  wyr_protocol::StreamOpen open;
  open.kind = static_cast<std::int32_t>(wyr_protocol::StreamKind::Rpc);
  auto opening =
      HostStream::open(connection, std::move(open), peer_client::kLargestFrameLimit, kStepLimit);
  co_return co_await std::move(opening);
}

// Sends every request before reading any answer, so the host sees them back to back.
rt::Task<> send_requests(HostStream& stream, const Flood& flood, Outcome& outcome) {
  std::uint64_t sent = 0;
  std::optional<Failure> send_failure;
  // After the loop, sent is the number of requests delivered, with ids 1 to sent. If the third of
  // five fails, sent is 2, so two answers are awaited before the send failure is reported.
  for (; sent < flood.requests; ++sent) {
    wyr_protocol::RpcRequest request;
    request.rpc_id = std::to_string(sent + 1);
    request.method = flood.method;
    request.body_json = flood.body;
    request.timeout_ms = 30'000;
    const wyr_protocol::Frame frame = std::move(request);
    auto sending = stream.send(frame);
    auto delivered = co_await std::move(sending);
    if (!delivered) {
      send_failure = delivered.error();
      break;
    }
  }
  // Answers already on their way count even when a later request could not be sent.
  for (std::uint64_t i = 0; i < sent; ++i) {
    auto receiving = stream.receive(kStepLimit);
    auto answer = co_await std::move(receiving);
    if (!answer) {
      // This failure replaces an earlier send failure, which is stored only after all awaited
      // answers have arrived.
      outcome.failure = answer.error();
      co_return;
    }
    auto* response = std::get_if<wyr_protocol::RpcResponse>(&answer->message);
    // Answers must come in request order: the first must carry id "1", the second "2". An answer
    // that carries an error code still counts as answered, as only its type and id are checked.
    if (!response || response->rpc_id != std::to_string(i + 1)) {
      outcome.failure = Failure::requests_out_of_order();
      co_return;
    }
    ++outcome.answered;
  }
  outcome.failure = std::move(send_failure);
}

// Returns 1 only when no connection was made. A failure later on is part of the result line, and
// the status is still 0.
rt::Task<int> run(HostDialler dialler, peer::EndpointId host, peer::SocketAddress address,
                  std::string alpn, std::chrono::milliseconds handshake_limit, Flood flood) {
  auto connecting = dialler.connect(host, address, alpn, handshake_limit);
  auto connection = co_await std::move(connecting);
  if (!connection) {
    print_line(Failure::network(connection.error()).to_json());
    co_return 1;
  }
  const auto started = std::chrono::steady_clock::now();
  Outcome outcome;
  // Holds the opened streams until the result is printed, so that earlier ones are not dropped
  // while later ones are opened.
  std::vector<HostStream> streams;
  while (!outcome.failure && streams.size() < flood.streams) {
    auto opening = open_rpc_stream(*connection);
    auto stream = co_await std::move(opening);
    if (!stream) {
      outcome.failure = stream.error();
      break;
    }
    streams.push_back(std::move(*stream));
    ++outcome.streams;
    // The requests all go on the first stream and are settled before the second opens. With 3
    // streams and 10 requests, the order is one stream, ten requests and their answers, then two
    // more streams.
    if (streams.size() == 1 && flood.requests > 0) {
      auto sending = send_requests(streams.front(), flood, outcome);
      co_await std::move(sending);
    }
  }
  // Taken before the wait below, so the figure covers streams and requests but neither the
  // handshake nor the time given to the host to close.
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);

  auto waiting = closed_within(*connection, flood.wait);
  auto closed = co_await std::move(waiting);
  // The connection is closed from this side only if the host left it open; the result then has
  // null under "closed".
  if (!closed) connection->close(0, "done");
  json::Json result = json::Json::object();
  result["streams"] = outcome.streams;
  result["answered"] = outcome.answered;
  result["failure"] = outcome.failure ? outcome.failure->to_json() : json::Json();
  result["closed"] = closed ? close_json(*closed) : json::Json();
  result["elapsedMs"] = elapsed.count();
  print_line(result);
  co_return 0;
}

}  // namespace

int flood(Tool& tool) {
  return run_against_host(tool, parse_flood, run);
}

}  // namespace quorvel::peer_tool
