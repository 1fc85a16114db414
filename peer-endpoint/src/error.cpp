/*
 * Pairs each ErrorCode of the peer endpoint with one fixed English message, and turns codes back
 * into stable text names. Each EndpointError factory passes its code and sentence through make(),
 * so callers pick a failure by name and never write the wording themselves. code_name() works on
 * the code alone and does not use the messages. Nothing here keeps state, so the functions can be
 * called in any order. A new error needs an enumerator, a factory and a case in code_name().
 */
#include "quorvel/peer/error.hpp"

namespace quorvel::peer {
namespace {
// The one place where a code is joined to its text. The braces pass the code first and the message
// second, so this order has to match how EndpointError is built.
EndpointError make(ErrorCode code, const char* message) {
  return {code, message};
}
}  // namespace

EndpointError EndpointError::invalid_bind_address() {
  return make(ErrorCode::invalid_bind_address, "The bind address cannot be used for the endpoint.");
}
// bind_udp_socket() returns this for each of its failing steps, from opening the socket to handing
// it to asio, so the underlying system error does not reach the caller.
EndpointError EndpointError::bind_failed() {
  return make(ErrorCode::bind_failed, "Could not bind the endpoint's UDP socket.");
}
EndpointError EndpointError::network_monitor_failed() {
  return make(ErrorCode::network_monitor_failed, "Could not start the endpoint's network monitor.");
}
EndpointError EndpointError::endpoint_closed() {
  return make(ErrorCode::endpoint_closed, "The endpoint is closed.");
}
EndpointError EndpointError::unsupported_address_family() {
  return make(ErrorCode::unsupported_address_family,
              "The endpoint has no socket for the address family of the peer.");
}
EndpointError EndpointError::connect_failed() {
  return make(ErrorCode::connect_failed, "Could not start a connection to the peer.");
}
// Here the peer answered with a refusal, whereas connect_failed means the attempt could not even
// be started.
EndpointError EndpointError::connection_refused() {
  return make(ErrorCode::connection_refused, "The peer refused the connection.");
}
EndpointError EndpointError::handshake_failed() {
  return make(ErrorCode::handshake_failed, "The encrypted handshake failed.");
}
EndpointError EndpointError::handshake_timed_out() {
  return make(ErrorCode::handshake_timed_out, "The encrypted handshake did not finish in time.");
}
// Kept apart from handshake_failed so that a caller can tell a wrong peer from a handshake that
// broke.
EndpointError EndpointError::peer_key_mismatch() {
  return make(ErrorCode::peer_key_mismatch,
              "The peer's key is not the key of the endpoint that was dialled.");
}
EndpointError EndpointError::protocol_mismatch() {
  return make(ErrorCode::protocol_mismatch,
              "The peer does not accept the requested application protocol.");
}
EndpointError EndpointError::connection_closed() {
  return make(ErrorCode::connection_closed, "The connection is closed.");
}
// A reset ends data the peer was sending; stream_stopped concerns data going the other way, which
// the peer no longer reads.
EndpointError EndpointError::stream_reset() {
  return make(ErrorCode::stream_reset, "The peer reset the stream.");
}
EndpointError EndpointError::stream_stopped() {
  return make(ErrorCode::stream_stopped, "The peer stopped reading the stream.");
}
EndpointError EndpointError::stream_finished() {
  return make(ErrorCode::stream_finished, "The stream was already finished.");
}
// PublicKey::from_text() returns this both for a wrong length and for a bad digit, uppercase A to
// F included. The 64 in the message is two digits per key byte, so it must follow any change of
// the key size.
EndpointError EndpointError::invalid_endpoint_id() {
  return make(ErrorCode::invalid_endpoint_id,
              "An endpoint identifier is 64 lowercase hexadecimal digits.");
}
EndpointError EndpointError::invalid_socket_address() {
  return make(ErrorCode::invalid_socket_address, "The text is not an IP socket address.");
}
EndpointError EndpointError::invalid_relay_url() {
  return make(ErrorCode::invalid_relay_url, "The text is not a relay URL.");
}
EndpointError EndpointError::relay_not_configured() {
  return make(ErrorCode::relay_not_configured, "The endpoint has no relay of that URL.");
}
EndpointError EndpointError::relay_unreachable() {
  return make(ErrorCode::relay_unreachable, "Could not reach the relay.");
}
EndpointError EndpointError::relay_certificate_rejected() {
  return make(ErrorCode::relay_certificate_rejected,
              "The relay's certificate is not trusted for its host name.");
}
// Points at a local file, while relay_certificate_rejected is about the certificate the relay
// presented.
EndpointError EndpointError::relay_ca_file_unreadable() {
  return make(ErrorCode::relay_ca_file_unreadable, "The relay's CA file cannot be read.");
}
EndpointError EndpointError::relay_unauthorized() {
  return make(ErrorCode::relay_unauthorized, "The relay refused the access key.");
}
EndpointError EndpointError::relay_refused() {
  return make(ErrorCode::relay_refused, "The relay refused the connection.");
}
// For a connection that had been up; relay_unreachable covers one that never came about.
EndpointError EndpointError::relay_connection_lost() {
  return make(ErrorCode::relay_connection_lost, "The connection to the relay was lost.");
}
EndpointError EndpointError::relay_peer_absent() {
  return make(ErrorCode::relay_peer_absent, "The peer is not registered at the relay.");
}

// Returns views of string literals, which live as long as the program, so callers may keep them.
// The switch has no default label, which lets a compiler warn when a new enumerator has no case.
// Each name repeats its enumerator's spelling, so a rename has to be made in both places.
std::string_view code_name(ErrorCode code) {
  switch (code) {
    case ErrorCode::invalid_bind_address:
      return "invalid_bind_address";
    case ErrorCode::bind_failed:
      return "bind_failed";
    case ErrorCode::network_monitor_failed:
      return "network_monitor_failed";
    case ErrorCode::endpoint_closed:
      return "endpoint_closed";
    case ErrorCode::unsupported_address_family:
      return "unsupported_address_family";
    case ErrorCode::connect_failed:
      return "connect_failed";
    case ErrorCode::connection_refused:
      return "connection_refused";
    case ErrorCode::handshake_failed:
      return "handshake_failed";
    case ErrorCode::handshake_timed_out:
      return "handshake_timed_out";
    case ErrorCode::peer_key_mismatch:
      return "peer_key_mismatch";
    case ErrorCode::protocol_mismatch:
      return "protocol_mismatch";
    case ErrorCode::connection_closed:
      return "connection_closed";
    case ErrorCode::stream_reset:
      return "stream_reset";
    case ErrorCode::stream_stopped:
      return "stream_stopped";
    case ErrorCode::stream_finished:
      return "stream_finished";
    case ErrorCode::invalid_endpoint_id:
      return "invalid_endpoint_id";
    case ErrorCode::invalid_socket_address:
      return "invalid_socket_address";
    case ErrorCode::invalid_relay_url:
      return "invalid_relay_url";
    case ErrorCode::relay_not_configured:
      return "relay_not_configured";
    case ErrorCode::relay_unreachable:
      return "relay_unreachable";
    case ErrorCode::relay_certificate_rejected:
      return "relay_certificate_rejected";
    case ErrorCode::relay_ca_file_unreadable:
      return "relay_ca_file_unreadable";
    case ErrorCode::relay_unauthorized:
      return "relay_unauthorized";
    case ErrorCode::relay_refused:
      return "relay_refused";
    case ErrorCode::relay_peer_absent:
      return "relay_peer_absent";
    case ErrorCode::relay_connection_lost:
      return "relay_connection_lost";
  }
  // Reached when the value matches no case, for example a number cast to ErrorCode. Without this
  // return, such a value would run off the end of the function, which is undefined behaviour.
  return "unknown";
}

}  // namespace quorvel::peer
