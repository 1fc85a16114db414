/*
 * Gathers one frame from a stream that delivers bytes in pieces of any size. The caller alternates
 * next_space, which gives the unfilled rest of the length and then of the body, with commit, and
 * calls finish once the body is full. Progress is kept in the members, so an interrupted read can
 * go on later.
 */
#include "wyr_protocol/frame_io.hpp"

namespace wyr_protocol {

std::expected<asio::mutable_buffer, FrameError> FrameAssembly::next_space(std::uint32_t limit) {
  if (header_have_ < header_.size()) {
    return asio::buffer(header_.data() + header_have_, header_.size() - header_have_);
  }
  if (!body_sized_) {
    const std::uint32_t length = (std::uint32_t{header_[0]} << 24) |
                                 (std::uint32_t{header_[1]} << 16) |
                                 (std::uint32_t{header_[2]} << 8) | std::uint32_t{header_[3]};
    if (length == 0 || length > frame_bound(limit)) {
      return std::unexpected(FrameError::bad_length(length));
    }
    // Allocated only after the bound check, so a refused length costs no memory.
    body_.assign(length, 0);
    body_have_ = 0;
    body_sized_ = true;
  }
  return asio::buffer(body_.data() + body_have_, body_.size() - body_have_);
}

void FrameAssembly::commit(std::size_t count) {
  if (header_have_ < header_.size()) {
    header_have_ += count;
  } else {
    body_have_ += count;
  }
}

std::expected<Frame, FrameError> FrameAssembly::finish() {
  auto frame = Frame::decode_payload(body_);
  // Also done when decoding failed, so the next frame starts clean.
  clear();
  return frame;
}

void FrameAssembly::clear() {
  header_have_ = 0;
  body_.clear();
  body_.shrink_to_fit();
  body_have_ = 0;
  body_sized_ = false;
}

}  // namespace wyr_protocol
