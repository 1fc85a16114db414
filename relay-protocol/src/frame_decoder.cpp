/*
 * Bytes are appended by feed and consumed by next, with start_ marking where the unreturned bytes
 * begin. Callers should call next until it yields nothing or an error after each feed, since one
 * read can complete several frames.
 */
#include "quorvel/relay/frame_decoder.hpp"

namespace quorvel::relay {

void FrameDecoder::feed(std::span<const std::uint8_t> bytes) {
  if (error_) return;
  // Drop the bytes already returned before growing, so the buffer never holds more than
  // one frame plus the last read.
  if (start_ > 0 && (start_ == buffer_.size() || start_ >= buffer_.size() / 2)) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

std::expected<std::optional<Frame>, FrameError> FrameDecoder::next() {
  if (error_) return std::unexpected(*error_);
  const std::size_t available = buffer_.size() - start_;
  if (available == 0) return std::optional<Frame>{};
  const std::uint8_t* head = buffer_.data() + start_;
  // Judged from the first byte, before the length has arrived, so an unknown type fails however
  // the stream was cut.
  const auto type = frame_type(head[0]);
  if (!type) {
    error_ = FrameError::unknown_type;
    return std::unexpected(*error_);
  }
  if (available < kFrameHeaderBytes) return std::optional<Frame>{};
  const std::uint32_t length = (std::uint32_t{head[1]} << 24) | (std::uint32_t{head[2]} << 16) |
                               (std::uint32_t{head[3]} << 8) | std::uint32_t{head[4]};
  if (length > kMaxPayloadBytes) {
    error_ = FrameError::payload_too_large;
    return std::unexpected(*error_);
  }
  if (available < kFrameHeaderBytes + length) return std::optional<Frame>{};
  // `head` points into buffer_, so the payload is copied out before the buffer is cleared here or
  // changed by a later feed.
  Frame frame{*type, Bytes(head + kFrameHeaderBytes, head + kFrameHeaderBytes + length)};
  start_ += kFrameHeaderBytes + length;
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  }
  return std::optional<Frame>{std::move(frame)};
}

}  // namespace quorvel::relay
