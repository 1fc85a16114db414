#pragma once
// One peer-protocol frame on a stream:
//   4 bytes  L, unsigned big-endian: 1 (the type byte) + the payload's length
//   1 byte   message type, 1 to 7, the index of the message in Frame::Message plus one
//   L - 1    the message in Protocol Buffers encoding (may be empty)
// L lies between 1 and min(limit, kMaxFrameBytes); frames follow each other directly.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <variant>

#include "wyr_protocol/frame_error.hpp"
#include "wyr_protocol/messages.hpp"

namespace wyr_protocol {

struct Frame {
  using Message =
      std::variant<Hello, StreamOpen, PairRequest, RpcRequest, RpcResponse, IoFrame, ProtocolError>;
  Message message;

  Frame() = default;
  template <class M>
  requires std::is_constructible_v<Message, M&&> Frame(M&& m)
      : message(std::forward<M>(m)) {}  // NOLINT: a message is a frame

  std::uint8_t type() const { return static_cast<std::uint8_t>(message.index() + 1); }
  template <class M>
  const M* get_if() const {
    return std::get_if<M>(&message);
  }
  template <class M>
  bool holds() const {
    return std::holds_alternative<M>(message);
  }

  // The whole frame (length, type, payload) in one buffer sized in advance; BadLength
  // when L would exceed min(limit, kMaxFrameBytes).
  std::expected<std::string, FrameError> encode(std::uint32_t limit) const;
  // The same bytes appended to `out`, so that frames gathered for one write are encoded in
  // place; `out` is left as it was on failure.
  std::expected<void, FrameError> encode_to(std::uint32_t limit, std::string& out) const;

  // Decodes the L bytes that follow the length: the type byte, then the payload.
  // BadLength when there is no type byte, UnknownType for a type outside 1 to 7,
  // Decode when the payload is not a valid encoding of its message.
  static std::expected<Frame, FrameError> decode_payload(std::span<const std::uint8_t> bytes);

  bool operator==(const Frame&) const = default;
};

// min(limit, kMaxFrameBytes): the largest L allowed under a caller's limit.
constexpr std::uint32_t frame_bound(std::uint32_t limit) {
  return limit < kMaxFrameBytes ? limit : kMaxFrameBytes;
}

// The payload alone (no length, no type byte), for tests and tools.
std::string encode_message(const Frame::Message& message);

}  // namespace wyr_protocol
