/*
 * Builds the errors of the frame layer and renders them as text. Each factory sets the kind and
 * just the members that kind uses, and to_string switches on the kind to read the same members
 * back.
 */
#include "wyr_protocol/frame_error.hpp"

#include <fmt/format.h>
#include <asio/error.hpp>

namespace wyr_protocol {

FrameError FrameError::io(std::error_code stream_error) {
  FrameError error(Io);
  error.stream_error_ = stream_error;
  return error;
}

FrameError FrameError::unexpected_end() {
  // An early end is an Io error with asio's eof, so callers can test stream_error() for it.
  return io(asio::error::eof);
}

FrameError FrameError::bad_length(std::uint64_t length) {
  FrameError error(BadLength);
  // number_ holds the length here and the type byte in unknown_type; the kind tells which.
  error.number_ = length;
  return error;
}

FrameError FrameError::unknown_type(std::uint8_t type) {
  FrameError error(UnknownType);
  error.number_ = type;
  return error;
}

FrameError FrameError::decode(std::string description, std::vector<DecodeLocation> locations) {
  FrameError error(Decode);
  error.detail_ = std::move(description);
  error.locations_ = std::move(locations);
  return error;
}

FrameError FrameError::hello_rejected(std::string reason) {
  FrameError error(HelloRejected);
  error.detail_ = std::move(reason);
  return error;
}

std::string FrameError::to_string() const {
  switch (kind_) {
    case Io:
      if (stream_error_ == asio::error::eof) return "frame i/o failed: unexpected end of stream";
      return fmt::format("frame i/o failed: {}", stream_error_.message());
    case BadLength:
      return fmt::format("bad frame length {}", number_);
    case UnknownType:
      return fmt::format("unknown frame type {}", number_);
    case Decode: {
      std::string text = "failed to decode Protobuf message: ";
      // Locations run from the outermost message inwards: {StreamOpen, resume} and {IoResume,
      // previous_lease_id} give "StreamOpen.resume: IoResume.previous_lease_id: " before the
      // detail. An empty field leaves just the message name.
      for (const auto& location : locations_) {
        text += location.message;
        if (!location.field.empty()) text += "." + location.field;
        text += ": ";
      }
      return text + detail_;
    }
    case HelloRejected:
      return fmt::format("peer hello rejected: {}", detail_);
  }
  return "frame error";
}

}  // namespace wyr_protocol
