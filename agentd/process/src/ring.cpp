/*
 * Keeps the newest output of both streams in one queue with a shared byte limit.
 */
#include "agentd/process/ring.hpp"

#include "agentd/types/words.hpp"

namespace agentd::process {

void Ring::push(std::string_view stream, std::string_view data) {
  std::uint64_t& total =
      stream == types::output_stream::standard_output ? stdout_total : stderr_total;
  const std::uint64_t offset = total;
  total += data.size();
  bytes += data.size();
  ++seq;
  chunks.push_back(Chunk{std::string(stream), std::string(data), seq, offset});
  // Whole chunks are dropped, oldest first, whichever stream they belong to; the totals stay, so
  // offsets remain valid.
  while (bytes > kRingCapacity) {
    bytes -= chunks.front().data.size();
    chunks.pop_front();
  }
}

}  // namespace agentd::process
