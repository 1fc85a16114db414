/*
 * Builds the failures a device reports, each a code paired with a sentence that tests compare word
 * for word. Most pairs are fixed; those made from a frame or endpoint error carry that error's own
 * text in the message. Several share a code, so only the message tells them apart.
 */
#include "quorvel/peer_client/failure.hpp"

namespace quorvel::peer_client {

Failure Failure::answer_timed_out() {
  return {"timeout", "The host did not answer in time."};
}

Failure Failure::no_hello() {
  return {"protocol_error", "The host did not answer with Hello."};
}

Failure Failure::stream_not_acknowledged() {
  return {"protocol_error", "The host did not acknowledge the stream."};
}

// The frame error's text follows the fixed prefix: an unexpected end gives "The stream ended:
// frame i/o failed: unexpected end of stream".
Failure Failure::stream_ended(const wyr_protocol::FrameError& error) {
  return {"network_error", "The stream ended: " + error.to_string()};
}

Failure Failure::unreadable_frame(const wyr_protocol::FrameError& error) {
  return {"protocol_error", "The host sent a frame this peer cannot read: " + error.to_string()};
}

Failure Failure::network(const peer::EndpointError& error) {
  return {"network_error", error.message};
}

Failure Failure::request_unanswered() {
  return {"protocol_error", "The host did not answer the request."};
}

Failure Failure::requests_out_of_order() {
  return {"protocol_error", "The host did not answer the requests in order."};
}

Failure Failure::pair_request_unanswered() {
  return {"protocol_error", "The host did not answer the pair request."};
}

Failure Failure::no_stream_open() {
  return {"network_error", "No stream is open."};
}

Failure Failure::not_an_io_frame() {
  return {"protocol_error", "The host sent a frame that is not an I/O frame."};
}

Failure Failure::input_frames_from_host() {
  return {"protocol_error", "The host sent input frames."};
}

Failure Failure::stream_never_ended() {
  return {"timeout", "The host never ended the stream."};
}

Failure Failure::output_writers_ended() {
  return {"io_error", "The output writers ended."};
}

// Both keys are set unconditionally, so an empty code or message still appears, as an empty
// string.
json::Json Failure::to_json() const {
  json::Json value = json::Json::object();
  value["code"] = code;
  value["message"] = message;
  return value;
}

}  // namespace quorvel::peer_client
