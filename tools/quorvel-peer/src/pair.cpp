// pair (--invitation-file FILE | --invitation JSON) [--name NAME]: presents an invitation on a
// pairing stream and waits for the user's decision.

#include <iostream>

#include "quorvel/peer_client/host_stream.hpp"
#include "relay_entry.hpp"
#include "subcommands.hpp"

namespace quorvel::peer_tool {
namespace {

using peer_client::Failure;
using peer_client::HostStream;
using peer_client::Result;

using peer_client::kStepLimit;
// The host decides within its 125-second wait; allow for the way back.
constexpr std::chrono::milliseconds kDecisionLimit{135'000};

// What the invitation tells: the window and, when it carries them, the host to dial.
struct Invitation {
  std::string session_id;
  std::string token;
  std::optional<std::string> endpoint_id;
  std::optional<std::string> address;  // the first of its direct addresses
  std::optional<std::string> relay_url;
  std::optional<std::string> relay_access_key;
};

std::optional<std::string> text_member(const json::Json& object, const char* key) {
  if (!object.is_object() || !object.contains(key) || !object[key].is_string()) return std::nullopt;
  return object[key].get<std::string>();
}

std::optional<Invitation> parse_invitation(const std::string& text) {
  auto parsed = json::parse_strict(text);
  if (!parsed) return std::nullopt;
  auto session_id = text_member(*parsed, "session_id");
  auto token = text_member(*parsed, "token");
  if (!session_id || !token) return std::nullopt;
  Invitation invitation;
  invitation.session_id = *session_id;
  invitation.token = *token;
  invitation.endpoint_id = text_member(*parsed, "endpoint_id");
  if (parsed->contains("network") && (*parsed)["network"].is_object()) {
    const auto& network = (*parsed)["network"];
    if (network.contains("direct_addresses") && network["direct_addresses"].is_array() &&
        !network["direct_addresses"].empty() && network["direct_addresses"][0].is_string()) {
      invitation.address = network["direct_addresses"][0].get<std::string>();
    }
    invitation.relay_url = text_member(network, "relay_url");
    invitation.relay_access_key = text_member(network, "relay_access_key");
  }
  return invitation;
}

struct Request {
  Invitation invitation;
  std::string name = "quorvel-peer";
  // The invitation's relay, for the endpoint to reach the host through.
  std::optional<peer::RelayConfig> relay;
};

// The invitation's relay takes the place of none named by --relay; its CA file is
// --relay-ca's.
std::optional<Request> parse_request(const Options& options,
                                     const std::vector<std::string>& arguments) {
  auto split = split_arguments(arguments, {"--invitation", "--invitation-file", "--name"});
  if (!split || !split->positional.empty()) return std::nullopt;
  auto invitation_text = split->option("--invitation");
  const auto invitation_file = split->option("--invitation-file");
  if (invitation_text.has_value() == invitation_file.has_value()) return std::nullopt;
  if (invitation_file) {
    invitation_text = read_secret(*invitation_file);
    if (!invitation_text) {
      fail("cannot read the invitation's file");
      return std::nullopt;
    }
  }
  auto invitation = parse_invitation(*invitation_text);
  if (!invitation) return std::nullopt;
  Request request;
  request.invitation = std::move(*invitation);
  if (auto name = split->option("--name")) request.name = std::move(*name);
  if (request.invitation.relay_url && !options.relay_url) {
    auto relay = relay_entry(*request.invitation.relay_url, request.invitation.relay_access_key,
                             options.relay_ca);
    if (!relay) {
      fail("the invitation's relay: " + relay.error());
      return std::nullopt;
    }
    request.relay = std::move(*relay);
  }
  return request;
}

// One of the host's pairing answers: the PairRequest record as JSON text.
Result<std::string> pairing_answer(const Result<wyr_protocol::Frame>& received) {
  if (!received) return std::unexpected(received.error());
  const auto* response = std::get_if<wyr_protocol::RpcResponse>(&received->message);
  if (!response || response->rpc_id != "pair" || !response->error_code.empty()) {
    return std::unexpected(Failure::pair_request_unanswered());
  }
  return response->body_json;
}

// The approved request's JSON text; the pending one goes to standard error meanwhile.
rt::Task<Result<std::string>> pair_with_host(peer::Connection connection, Request request) {
  wyr_protocol::StreamOpen open;
  open.kind = static_cast<std::int32_t>(wyr_protocol::StreamKind::Pairing);
  auto opening =
      HostStream::open(connection, std::move(open), peer_client::kLargestFrameLimit, kStepLimit);
  auto stream = co_await std::move(opening);
  if (!stream) co_return std::unexpected(stream.error());
  const wyr_protocol::Frame asked = wyr_protocol::PairRequest{
      request.invitation.session_id, request.invitation.token, request.name};
  auto sent = co_await stream->send(asked);
  if (!sent) co_return std::unexpected(sent.error());

  auto first = co_await stream->receive(kStepLimit);
  auto pending = pairing_answer(first);
  if (!pending) co_return pending;
  std::cerr << *pending << std::endl;
  auto second = co_await stream->receive(kDecisionLimit);
  stream->finish();
  co_return pairing_answer(second);
}

rt::Task<int> run(HostDialler dialler, peer::EndpointId host, peer::SocketAddress address,
                  std::string alpn, std::chrono::milliseconds handshake_limit, Request request) {
  if (request.relay) {
    dialler.endpoint.insert_relay(*request.relay);
    dialler.relay_url = request.relay->url;
  }
  auto connecting = dialler.connect(host, address, alpn, handshake_limit);
  auto connection = co_await std::move(connecting);
  if (!connection) co_return print_failure(Failure::network(connection.error()));
  auto pairing = pair_with_host(*connection, std::move(request));
  auto approved = co_await std::move(pairing);
  connection->close(0, "done");
  if (!approved) co_return print_failure(approved.error());
  std::cout << *approved << std::endl;
  co_return 0;
}

}  // namespace

int pair(Tool& tool) {
  // The invitation names the host; --host and --addr may still override it.
  auto parse = [&tool](const std::vector<std::string>& arguments) {
    return parse_request(tool.options, arguments);
  };
  return run_against_host(tool, parse, run, [](const Request& request) {
    return InvitedHost{request.invitation.endpoint_id, request.invitation.address};
  });
}

}  // namespace quorvel::peer_tool
