#include "stream_buffer.hpp"

#include <algorithm>

namespace quorvel::peer::detail {
namespace {

// Large enough that a fast stream needs few vectors per packet burst, small enough that an
// acknowledged chunk is given back soon.
constexpr std::size_t chunk_capacity = 64 * 1024;

}  // namespace

void StreamState::append(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    if (chunks.empty() || chunks.back().bytes.size() == chunks.back().bytes.capacity()) {
      Chunk chunk{queued, {}};
      chunk.bytes.reserve(chunk_capacity);
      chunks.push_back(std::move(chunk));
    }
    auto& bytes = chunks.back().bytes;
    std::size_t take = std::min(data.size(), bytes.capacity() - bytes.size());
    bytes.insert(bytes.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
    queued += take;
    data = data.subspan(take);
  }
}

std::size_t StreamState::unsent_vectors(ngtcp2_vec* out, std::size_t max, bool& all_unsent) const {
  std::size_t count = 0;
  all_unsent = true;
  for (const auto& chunk : chunks) {
    std::uint64_t end = chunk.offset + chunk.bytes.size();
    if (end <= sent) continue;
    if (count == max) {
      all_unsent = false;
      break;
    }
    std::uint64_t skip = sent > chunk.offset ? sent - chunk.offset : 0;
    out[count].base = const_cast<std::uint8_t*>(chunk.bytes.data()) + skip;
    out[count].len = chunk.bytes.size() - skip;
    ++count;
  }
  return count;
}

void StreamState::on_acked(std::uint64_t end) {
  acked = std::max(acked, end);
  while (!chunks.empty() && chunks.front().offset + chunks.front().bytes.size() <= acked &&
         chunks.front().bytes.size() == chunks.front().bytes.capacity()) {
    chunks.pop_front();
  }
  // A partly filled last chunk stays: later writes still append to it.
}

}  // namespace quorvel::peer::detail
