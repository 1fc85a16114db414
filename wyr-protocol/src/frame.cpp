/*
 * Builds length-prefixed frames from messages, takes them apart again and checks a peer's hello. A
 * frame is a four-byte big-endian length L, a type byte and the payload; L counts the type byte
 * but not itself. Encoding measures the payload before writing it, while decoding starts at the
 * type byte, once the caller has taken off the length.
 */
#include "wyr_protocol/frame.hpp"

#include "codec.hpp"

namespace wyr_protocol {

std::expected<std::string, FrameError> Frame::encode(std::uint32_t limit) const {
  std::string out;
  if (auto encoded = encode_to(limit, out); !encoded)
    return std::unexpected(std::move(encoded.error()));
  return out;
}

std::expected<void, FrameError> Frame::encode_to(std::uint32_t limit, std::string& out) const {
  // Measured before the first append, so a refused frame leaves `out` as it was.
  const std::size_t payload = codec::encoded_length(message);
  // L = payload + 1 must not exceed the bound.
  if (payload >= frame_bound(limit)) return std::unexpected(FrameError::bad_length(payload + 1));
  const auto length = static_cast<std::uint32_t>(payload + 1);
  out.reserve(out.size() + 4 + length);
  // An 11-byte payload gives L = 12, sent as 00 00 00 0c.
  out.push_back(static_cast<char>(length >> 24));
  out.push_back(static_cast<char>(length >> 16));
  out.push_back(static_cast<char>(length >> 8));
  out.push_back(static_cast<char>(length));
  out.push_back(static_cast<char>(type()));
  codec::encode_to(message, out);
  return {};
}

std::expected<Frame, FrameError> Frame::decode_payload(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return std::unexpected(FrameError::bad_length(0));
  const std::uint8_t type = bytes[0];
  // codec::decode expects a type in range, so 0 and values past the last alternative stop here.
  if (type < 1 || type > std::variant_size_v<Message>) {
    return std::unexpected(FrameError::unknown_type(type));
  }
  auto message = codec::decode(type, bytes.subspan(1));
  if (!message) return std::unexpected(std::move(message.error()));
  return Frame(std::move(*message));
}

std::string encode_message(const Frame::Message& message) {
  std::string out;
  out.reserve(codec::encoded_length(message));
  codec::encode_to(message, out);
  return out;
}

std::expected<std::uint32_t, FrameError> Hello::negotiate(const Hello& peer) {
  // Checked first, so a peer with another major version gets this reason whatever else its hello
  // holds.
  if (peer.major != kProtocolMajor) {
    return std::unexpected(FrameError::hello_rejected("unsupported major version"));
  }
  if (peer.instance_id.empty() || peer.instance_id.size() > 128) {
    return std::unexpected(FrameError::hello_rejected("instance_id must hold 1 to 128 bytes"));
  }
  if (peer.max_frame_bytes < 1024) {
    return std::unexpected(FrameError::hello_rejected("max_frame_bytes below 1024"));
  }
  return frame_bound(peer.max_frame_bytes);
}

}  // namespace wyr_protocol
