#pragma once
// The bytes a stream received in order and the application has not read yet, kept in
// fixed blocks: appending and reading copy each byte once, and a steady stream reuses
// the block it last emptied instead of allocating.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>

namespace quorvel::peer::detail {

class ReceivedBytes {
 public:
  void append(std::span<const std::uint8_t> data);
  // Moves up to out.size() of the oldest bytes into `out`; how many.
  std::size_t read(std::span<std::uint8_t> out);
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void clear();

 private:
  struct Block {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t begin = 0;  // the first unread byte
    std::size_t end = 0;    // one past the last byte written
  };
  Block take_block();

  std::deque<Block> blocks_;
  std::unique_ptr<std::uint8_t[]> spare_;  // the last block emptied, kept for the next one
  std::size_t size_ = 0;
};

}  // namespace quorvel::peer::detail
