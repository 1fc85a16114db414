#pragma once
// An incremental frame decoder: bytes in as they arrive, whole frames or a protocol error
// out. It keeps every byte it has not yet turned into a frame, so a reader that is
// cancelled between reads loses nothing, and it judges a frame from its 5-byte header
// alone: an oversized or unknown frame is refused before its payload is buffered.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "quorvel/relay/frame.hpp"

namespace quorvel::relay {

class FrameDecoder {
 public:
  // Appends received bytes. After an error the decoder takes nothing more.
  void feed(std::span<const std::uint8_t> bytes);

  // The next whole frame; nothing when more bytes are needed; an error when the bytes
  // break the protocol (the error stays: every later call returns it again).
  std::expected<std::optional<Frame>, FrameError> next();

  // Bytes held that are not yet part of a returned frame.
  std::size_t buffered() const { return buffer_.size() - start_; }

 private:
  Bytes buffer_;
  std::size_t start_ = 0;
  std::optional<FrameError> error_;
};

}  // namespace quorvel::relay
