#pragma once
// The failure of reading, writing, decoding or negotiating one peer frame.

#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

namespace wyr_protocol {

// Where a payload stopped decoding: the message and, when the failure belongs to
// one of its fields, that field's name (empty for a bad key or an unknown field).
struct DecodeLocation {
  std::string message;
  std::string field;
  bool operator==(const DecodeLocation&) const = default;
};

class FrameError {
 public:
  // Unscoped so that callers write FrameError::Io, FrameError::Decode, ...
  enum Kind { Io, BadLength, UnknownType, Decode, HelloRejected };

  // The stream failed; an end of stream in or before a frame is asio::error::eof.
  static FrameError io(std::error_code stream_error);
  static FrameError unexpected_end();
  // `length` is the offending L (reading) or the would-be L (writing).
  static FrameError bad_length(std::uint64_t length);
  static FrameError unknown_type(std::uint8_t type);
  // `locations` outermost first, e.g. {StreamOpen.resume, IoResume.previous_lease_id}.
  static FrameError decode(std::string description, std::vector<DecodeLocation> locations);
  static FrameError hello_rejected(std::string reason);

  Kind kind() const { return kind_; }
  // The stream's error for Io; empty otherwise.
  std::error_code stream_error() const { return stream_error_; }
  // The codec's own words for Decode, the refused rule for HelloRejected.
  const std::string& detail() const { return detail_; }
  const std::vector<DecodeLocation>& locations() const { return locations_; }
  // One line for logs; never sent to a peer.
  std::string to_string() const;

  bool operator==(const FrameError&) const = default;

 private:
  explicit FrameError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::error_code stream_error_;
  std::uint64_t number_ = 0;  // the length for BadLength, the type for UnknownType
  std::string detail_;
  std::vector<DecodeLocation> locations_;
};

}  // namespace wyr_protocol
