// Compressed session files: the stream decoder gives exactly the bytes zstd's one-shot
// decoder gives for a whole stream of frames, and an error for anything else (a cut frame
// included), whatever the size of the reads; the line reader on top never crashes.
//
// The first input byte chooses the read size and whether the rest is taken as a stream
// as it stands or is first compressed into frames cut at input-chosen places.

#include <zstd.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "history_lines.hpp"
#include "line_reader.hpp"

namespace {

using namespace agentd::agent_projects;

// Decoded bytes worth checking; a small frame may claim far more, which only costs time.
constexpr std::size_t kMostDecodedBytes = 1 << 16;

// The stream's content through the simple decoder, or none when it is not a whole
// stream of frames. Bounded, as frames may claim any size.
std::optional<std::string> oracle_decode(std::string_view stream) {
  ZSTD_DCtx* context = ZSTD_createDCtx();
  std::string out;
  ZSTD_inBuffer in{stream.data(), stream.size(), 0};
  std::size_t last = 0;
  char buffer[4096];
  bool failed = false;
  while (in.pos < in.size || last != 0) {
    ZSTD_outBuffer chunk{buffer, sizeof buffer, 0};
    const std::size_t before = in.pos;
    last = ZSTD_decompressStream(context, &chunk, &in);
    if (ZSTD_isError(last)) {
      failed = true;
      break;
    }
    out.append(buffer, chunk.pos);
    if (out.size() > kMostDecodedBytes) {
      failed = true;
      break;
    }
    // Input used up inside a frame, nothing more to flush: the stream was cut.
    if (in.pos == in.size && chunk.pos < sizeof buffer && last != 0 && before == in.pos) {
      failed = true;
      break;
    }
  }
  ZSTD_freeDCtx(context);
  if (failed) return std::nullopt;
  return out;
}

// Frames of the pieces of `content` cut every `piece` bytes.
std::string compress_in_frames(std::string_view content, std::size_t piece) {
  std::string stream;
  do {
    const std::string_view part = content.substr(0, piece);
    content.remove_prefix(part.size());
    std::string frame(ZSTD_compressBound(part.size()), '\0');
    const std::size_t size = ZSTD_compress(frame.data(), frame.size(), part.data(), part.size(), 1);
    if (ZSTD_isError(size)) std::abort();
    stream.append(frame.data(), size);
  } while (!content.empty());
  return stream;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t read_size = 1 + (data[0] >> 1) % 97;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string compressed;
  if (data[0] & 1) compressed = compress_in_frames(rest, 1 + (data[0] >> 3) * 7);
  const std::string_view stream = data[0] & 1 ? std::string_view(compressed) : rest;
  const auto expected = oracle_decode(stream);
  if ((data[0] & 1) && expected != rest) std::abort();

  const int fd = fuzzing::memory_file(stream);
  auto source = ZstdSource::create(fd);
  if (!source) std::abort();
  std::string decoded;
  std::string buffer(read_size, '\0');
  bool failed = false;
  for (;;) {
    auto n = source->read(buffer.data(), buffer.size());
    if (!n) {
      failed = true;
      break;
    }
    if (*n == 0) break;
    if (*n > buffer.size()) std::abort();
    decoded.append(buffer.data(), *n);
    if (decoded.size() > kMostDecodedBytes) return 0;  // a bomb; the oracle gave up as well
  }
  if (expected) {
    if (failed || decoded != *expected) std::abort();
  } else if (!failed) {
    std::abort();
  }

  // The whole reader of a compressed codex session, over the same bytes.
  if (::lseek(fd, 0, SEEK_SET) != 0) std::abort();
  auto lines_source = ZstdSource::create(fd);
  LineReader lines(*lines_source, 8192);
  std::vector<AgentMessage> messages;
  std::size_t total = 0;
  while (auto line = lines.next()) {
    total += line->size();
    if (total > kMostDecodedBytes) break;
    messages.clear();
    append_line_messages(HistoryFormat::kCodex, *line, messages);
    for (const auto& message : messages) fuzzing::check_message(message);
  }
  return 0;
}
