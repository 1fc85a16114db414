#pragma once
// The Protocol Buffers encoding of the seven messages (proto3 rules, written by hand
// so that a decode failure can name the message and field where it happened and a
// known field with the wrong wire type is refused rather than skipped).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "wyr_protocol/frame.hpp"

namespace wyr_protocol::codec {

std::size_t encoded_length(const Frame::Message& message);
// Appends the payload; `out` should have room for encoded_length() bytes.
void encode_to(const Frame::Message& message, std::string& out);
// `type` is 1 to 7.
std::expected<Frame::Message, FrameError> decode(std::uint8_t type,
                                                 std::span<const std::uint8_t> payload);

}  // namespace wyr_protocol::codec
