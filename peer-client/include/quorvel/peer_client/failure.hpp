#pragma once
// What went wrong on a device's side of a host stream, in the host's shape. A
// ProtocolError from the host keeps its code and message; the device's own failures
// are built here, each with its code and fixed sentence:
//
//   answer_timed_out          timeout         The host did not answer in time.
//   no_hello                  protocol_error  The host did not answer with Hello.
//   stream_not_acknowledged   protocol_error  The host did not acknowledge the stream.
//   stream_ended              network_error   The stream ended: <frame error>
//   unreadable_frame          protocol_error  The host sent a frame this peer cannot read: <frame
//   error> network                   network_error   <the endpoint's sentence> request_unanswered
//   protocol_error  The host did not answer the request. requests_out_of_order     protocol_error
//   The host did not answer the requests in order. pair_request_unanswered   protocol_error  The
//   host did not answer the pair request. no_stream_open            network_error   No stream is
//   open. not_an_io_frame           protocol_error  The host sent a frame that is not an I/O frame.
//   input_frames_from_host    protocol_error  The host sent input frames.
//   stream_never_ended        timeout         The host never ended the stream.
//   output_writers_ended      io_error        The output writers ended.

#include <string>

#include "quorvel/json/json.hpp"
#include "quorvel/peer/error.hpp"
#include "wyr_protocol/frame_error.hpp"

namespace quorvel::peer_client {

struct Failure {
  std::string code;
  std::string message;

  static Failure answer_timed_out();
  static Failure no_hello();
  static Failure stream_not_acknowledged();
  // A read or write that failed: `error` of kind Io for stream_ended, any other kind for
  // unreadable_frame.
  static Failure stream_ended(const wyr_protocol::FrameError& error);
  static Failure unreadable_frame(const wyr_protocol::FrameError& error);
  static Failure network(const peer::EndpointError& error);
  static Failure request_unanswered();
  static Failure requests_out_of_order();
  static Failure pair_request_unanswered();
  static Failure no_stream_open();
  static Failure not_an_io_frame();
  static Failure input_frames_from_host();
  static Failure stream_never_ended();
  static Failure output_writers_ended();

  // {"code": ..., "message": ...}
  json::Json to_json() const;

  bool operator==(const Failure&) const = default;
};

}  // namespace quorvel::peer_client
