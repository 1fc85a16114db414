#include "received_bytes.hpp"

#include <algorithm>
#include <cstring>

namespace quorvel::peer::detail {
namespace {

// A packet carries at most about 1,400 bytes of a stream: a block takes dozens of them,
// and the reader's usual 16 KiB to 1 MiB reads empty a few at a time.
constexpr std::size_t block_bytes = 64 * 1024;

}  // namespace

ReceivedBytes::Block ReceivedBytes::take_block() {
  Block block;
  block.bytes =
      spare_ ? std::move(spare_) : std::make_unique_for_overwrite<std::uint8_t[]>(block_bytes);
  return block;
}

void ReceivedBytes::append(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    if (blocks_.empty() || blocks_.back().end == block_bytes) blocks_.push_back(take_block());
    auto& block = blocks_.back();
    const std::size_t take = std::min(data.size(), block_bytes - block.end);
    std::memcpy(block.bytes.get() + block.end, data.data(), take);
    block.end += take;
    size_ += take;
    data = data.subspan(take);
  }
}

std::size_t ReceivedBytes::read(std::span<std::uint8_t> out) {
  std::size_t copied = 0;
  while (copied < out.size() && !blocks_.empty()) {
    auto& block = blocks_.front();
    const std::size_t take = std::min(out.size() - copied, block.end - block.begin);
    std::memcpy(out.data() + copied, block.bytes.get() + block.begin, take);
    block.begin += take;
    copied += take;
    if (block.begin == block.end) {
      spare_ = std::move(block.bytes);
      blocks_.pop_front();
    }
  }
  size_ -= copied;
  return copied;
}

void ReceivedBytes::clear() {
  if (!blocks_.empty()) spare_ = std::move(blocks_.front().bytes);
  blocks_.clear();
  size_ = 0;
}

}  // namespace quorvel::peer::detail
