#pragma once
// The endpoint's own failures: a closed set of codes, each with one fixed sentence.
// The daemon maps them onto its own error values; tests compare codes and texts.

#include <expected>
#include <string>
#include <string_view>

namespace quorvel::peer {

enum class ErrorCode {
  invalid_bind_address,
  bind_failed,
  network_monitor_failed,
  endpoint_closed,
  unsupported_address_family,
  connect_failed,
  connection_refused,
  handshake_failed,
  handshake_timed_out,
  peer_key_mismatch,
  protocol_mismatch,
  connection_closed,
  stream_reset,
  stream_stopped,
  stream_finished,
  invalid_endpoint_id,
  invalid_socket_address,
  invalid_relay_url,
  relay_not_configured,
  relay_unreachable,
  relay_certificate_rejected,
  relay_ca_file_unreadable,
  relay_unauthorized,
  relay_refused,
  relay_connection_lost,
  relay_peer_absent,
};

struct EndpointError {
  ErrorCode code;
  std::string message;

  static EndpointError invalid_bind_address();
  static EndpointError bind_failed();
  static EndpointError network_monitor_failed();
  static EndpointError endpoint_closed();
  static EndpointError unsupported_address_family();
  static EndpointError connect_failed();
  static EndpointError connection_refused();
  static EndpointError handshake_failed();
  static EndpointError handshake_timed_out();
  static EndpointError peer_key_mismatch();
  static EndpointError protocol_mismatch();
  static EndpointError connection_closed();
  static EndpointError stream_reset();
  static EndpointError stream_stopped();
  static EndpointError stream_finished();
  static EndpointError invalid_endpoint_id();
  static EndpointError invalid_socket_address();
  static EndpointError invalid_relay_url();
  static EndpointError relay_not_configured();
  static EndpointError relay_unreachable();
  static EndpointError relay_certificate_rejected();
  static EndpointError relay_ca_file_unreadable();
  static EndpointError relay_unauthorized();
  static EndpointError relay_refused();
  static EndpointError relay_connection_lost();
  static EndpointError relay_peer_absent();

  bool operator==(const EndpointError&) const = default;
};

template <class T = void>
using Result = std::expected<T, EndpointError>;

// The code's snake_case name, for logs and for mapping onto other error types.
std::string_view code_name(ErrorCode code);

}  // namespace quorvel::peer
