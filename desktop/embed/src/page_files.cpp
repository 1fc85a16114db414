/*
 * Looks up a page file by its key and decodes its Brotli stream on each call. The input is fed in
 * windows, and the output of each window is drained completely before the next is fed. A decoded
 * file is returned when the stream ended properly and used up all its bytes; any other outcome
 * gives nothing.
 */
#include "agent_tessel_desktop_lib/embed/page_files.hpp"

#include <array>
#include <memory>

#include <brotli/decode.h>

namespace agent_tessel_desktop_lib::embed {

std::optional<std::string> decompress(std::span<const unsigned char> stored) {
  constexpr std::size_t window = 4096;
  // The deleter frees the decoder on each of the returns below.
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!decoder) return std::nullopt;
  std::string out;
  std::array<std::uint8_t, window> chunk;
  std::size_t offset = 0;
  for (;;) {
    // The last window may be shorter. Empty input gives a window of 0 bytes, and the decoder's
    // request for more then ends in the cut-short case below.
    const std::size_t feed = std::min(window, stored.size() - offset);
    std::size_t available_in = feed;
    const std::uint8_t* next_in = stored.data() + offset;
    BrotliDecoderResult result;
    // The output window is reset on each pass, while the input position carries over.
    do {
      std::size_t available_out = chunk.size();
      std::uint8_t* next_out = chunk.data();
      result = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out,
                                             &next_out, nullptr);
      out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - available_out);
    } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    // The decoder leaves the count of unread bytes in available_in. For a 9-byte stream stored
    // with one byte extra, feed is 10, 1 is left and offset becomes 9.
    offset += feed - available_in;
    if (result == BROTLI_DECODER_RESULT_SUCCESS) {
      // Bytes after the end of the stream are as corrupt as a broken stream.
      if (offset != stored.size()) return std::nullopt;
      return out;
    }
    if (result == BROTLI_DECODER_RESULT_ERROR) return std::nullopt;
    // Needs more input: a stream that ends here was cut short.
    if (offset == stored.size()) return std::nullopt;
  }
}

std::optional<ServedFile> find(const PageFileTable& table, std::string_view key) {
  for (const auto& file : table.files) {
    // Keys are compared byte for byte; nothing is normalised.
    if (file.key != key) continue;
    auto bytes = decompress({file.stored, file.stored_size});
    if (!bytes) return std::nullopt;
    // The bytes are the caller's own, but the content type still points into the table's storage.
    return ServedFile{std::move(*bytes), file.content_type};
  }
  return std::nullopt;
}

}  // namespace agent_tessel_desktop_lib::embed
