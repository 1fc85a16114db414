// Any bytes, cut into reads of varying sizes, end in frames or in one FrameError: no crash,
// no read past the input; each frame re-encodes to exactly the bytes it came from; and
// the cut never changes the outcome.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "quorvel/relay/frame.hpp"
#include "quorvel/relay/frame_decoder.hpp"

namespace {

using namespace quorvel::relay;

struct Outcome {
  std::vector<Frame> frames;
  std::optional<FrameError> error;
  std::size_t left = 0;
};

void drain(FrameDecoder& decoder, Outcome& outcome) {
  while (!outcome.error) {
    auto frame = decoder.next();
    if (!frame) {
      outcome.error = frame.error();
      return;
    }
    if (!*frame) return;
    if ((*frame)->payload.size() > kMaxPayloadBytes) std::abort();
    // The payload readers take any payload without reading past it.
    const auto& payload = (*frame)->payload;
    (void)read_challenge(payload);
    (void)read_client_auth(payload);
    if (auto datagram = read_datagram(payload)) {
      if (datagram->datagram.size() + kKeyBytes != payload.size()) std::abort();
    }
    (void)read_peer_gone(payload);
    (void)read_refused(payload);
    outcome.frames.push_back(std::move(**frame));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte seeds the read sizes (up to 1 to 512 bytes each); at most about 256
  // reads per input, so long inputs are not cut byte by byte and the run stays fast.
  std::uint32_t state = 0x9E3779B9u ^ data[0];
  const std::uint32_t limit = 1u << (data[0] % 10);
  const std::span stream(data + 1, size - 1);

  Outcome whole;
  FrameDecoder at_once;
  at_once.feed(stream);
  drain(at_once, whole);
  whole.left = at_once.buffered();

  Outcome cut;
  FrameDecoder in_reads;
  const std::size_t least = stream.size() / 256;
  for (std::size_t at = 0; at < stream.size();) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    const std::size_t step = std::max<std::size_t>(least, 1 + state % limit);
    in_reads.feed(stream.subspan(at, std::min(step, stream.size() - at)));
    at += step;
    drain(in_reads, cut);
  }
  cut.left = in_reads.buffered();

  if (whole.frames != cut.frames || whole.error != cut.error) std::abort();
  // Frames re-encode to the stream's own bytes, in order.
  std::vector<std::uint8_t> encoded;
  for (const auto& frame : whole.frames) append_frame(encoded, frame.type, frame.payload);
  if (encoded.size() > stream.size() ||
      !std::equal(encoded.begin(), encoded.end(), stream.begin())) {
    std::abort();
  }
  if (!whole.error && encoded.size() + whole.left != stream.size()) std::abort();
  return 0;
}
