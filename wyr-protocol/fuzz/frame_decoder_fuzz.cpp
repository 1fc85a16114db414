// Any input ends in frames or in a FrameError: no crash, no read past the input,
// no allocation beyond one bounded frame; and every decoded frame survives a round trip.

#include <cstdint>
#include <cstdlib>
#include <span>

#include "wyr_protocol/frame.hpp"
#include "wyr_protocol/frame_io.hpp"

namespace {

using wyr_protocol::Frame;
using wyr_protocol::FrameAssembly;

void check_round_trip(const Frame& frame) {
  auto encoded = frame.encode(wyr_protocol::kMaxFrameBytes);
  if (!encoded) std::abort();  // a decoded frame always fits the bound it came in
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(encoded->data()), encoded->size());
  auto again = Frame::decode_payload(bytes.subspan(4));
  if (!again || *again != frame) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span input(data, size);

  // The input as the L bytes after a length.
  if (auto frame = Frame::decode_payload(input)) check_round_trip(*frame);

  // The input as a stream, under a limit taken from its first byte.
  if (input.empty()) return 0;
  const std::uint32_t limit = input[0] & 1 ? 4096 : wyr_protocol::kMaxFrameBytes;
  auto rest = input.subspan(1);
  FrameAssembly assembly;
  for (;;) {
    auto space = assembly.next_space(limit);
    if (!space) return 0;  // BadLength ends the stream
    if (space->size() == 0) {
      auto frame = assembly.finish();
      if (frame)
        check_round_trip(*frame);
      else
        return 0;
      continue;
    }
    if (rest.empty()) return 0;  // the stream ended: between frames or inside one
    const std::size_t count = std::min(space->size(), rest.size());
    std::copy_n(rest.data(), count, static_cast<std::uint8_t*>(space->data()));
    assembly.commit(count);
    rest = rest.subspan(count);
  }
}
