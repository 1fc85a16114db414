#pragma once
// The bounded replay buffer of one agent process's output. Not synchronised: every
// push and read happens under the owning record's output lock.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

namespace agentd::process {

inline constexpr std::uint64_t kRingCapacity = 4194304;  // data bytes kept at most

struct Chunk {
  std::string stream;    // "stdout" or "stderr"
  std::string data;      // the bytes of one read
  std::uint64_t seq;     // counts chunks of both streams from 1
  std::uint64_t offset;  // of the first byte within its own stream
};

struct Ring {
  std::deque<Chunk> chunks;  // oldest first
  std::uint64_t bytes = 0;
  std::uint64_t seq = 0;  // of the last chunk pushed
  std::uint64_t stdout_total = 0;
  std::uint64_t stderr_total = 0;  // every stream name other than "stdout"
  std::uint8_t open = 2;           // output pipes not yet at their end

  // Appends a chunk, then drops whole chunks from the front while more than
  // kRingCapacity bytes are held.
  void push(std::string_view stream, std::string_view data);

  // The position in `chunks` of the first retained chunk whose sequence number is at least
  // `seq`: 0 when that chunk was evicted, chunks.size() when it was not pushed yet. Direct,
  // as the retained chunks carry consecutive sequence numbers.
  std::size_t position_of(std::uint64_t seq) const {
    if (chunks.empty() || seq <= chunks.front().seq) return 0;
    return static_cast<std::size_t>(
        std::min<std::uint64_t>(seq - chunks.front().seq, chunks.size()));
  }
};

}  // namespace agentd::process
