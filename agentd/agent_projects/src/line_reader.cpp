#include "line_reader.hpp"

#include <string.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <utility>

#include "quorvel/sys/file_io.hpp"

#include "quorvel/text/utf8.hpp"

namespace agentd::agent_projects {
namespace {

std::optional<std::size_t> read_some(int fd, char* buffer, std::size_t capacity) {
  auto n = quorvel::sys::read_some(fd, std::as_writable_bytes(std::span(buffer, capacity)));
  if (!n) return std::nullopt;
  return *n;
}

std::optional<std::size_t> read_at(int fd, char* buffer, std::size_t capacity, std::size_t offset) {
  auto n =
      quorvel::sys::read_full_at(fd, std::as_writable_bytes(std::span(buffer, capacity)), offset);
  // An error, or the file shrank under us.
  if (!n || *n != capacity) return std::nullopt;
  return *n;
}

std::string_view without_carriage_return(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

std::optional<std::size_t> PlainSource::read(char* buffer, std::size_t capacity) {
  return read_some(fd_, buffer, capacity);
}

std::unique_ptr<ZstdSource> ZstdSource::create(int fd) {
  ZSTD_DCtx* context = ZSTD_createDCtx();
  if (!context) return nullptr;
  return std::unique_ptr<ZstdSource>(new ZstdSource(fd, context));
}

ZstdSource::ZstdSource(int fd, ZSTD_DCtx* context)
    : fd_(fd), context_(context), input_(ZSTD_DStreamInSize(), '\0') {}

ZstdSource::~ZstdSource() {
  ZSTD_freeDCtx(context_);
}

std::optional<std::size_t> ZstdSource::read(char* buffer, std::size_t capacity) {
  for (;;) {
    if (in_.pos == in_.size && !input_ended_) {
      auto n = read_some(fd_, input_.data(), input_.size());
      if (!n) return std::nullopt;
      if (*n == 0) {
        input_ended_ = true;
      } else {
        saw_input_ = true;
        in_ = ZSTD_inBuffer{input_.data(), *n, 0};
      }
    }
    if (in_.pos == in_.size && input_ended_ && !output_may_be_pending_) {
      // The decoder says nothing about a cut stream; a frame left open at the end is one.
      if (saw_input_ && last_result_ != 0) return std::nullopt;
      return 0;
    }
    ZSTD_outBuffer out{buffer, capacity, 0};
    const std::size_t input_before = in_.pos;
    const std::size_t result = ZSTD_decompressStream(context_, &out, &in_);
    if (ZSTD_isError(result)) return std::nullopt;
    // A call that neither took input nor gave output tells nothing about the stream:
    // after a frame ended in a full buffer, the next call already asks for another
    // frame's header, and the finished frame must not count as cut.
    if (out.pos > 0 || in_.pos != input_before) last_result_ = result;
    // A full output buffer may leave decoded bytes inside the decoder.
    output_may_be_pending_ = out.pos == capacity;
    if (out.pos > 0) return out.pos;
  }
}

bool LineReader::fill() {
  if (start_ > 0) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  const std::size_t old_size = buffer_.size();
  std::optional<std::size_t> n;
  // Not zero-filled first: that would be one more pass over every byte of the file. (The
  // size handed to the operation is the grown capacity in g++ 12's library: not used.)
  buffer_.resize_and_overwrite(old_size + chunk_size_, [&](char* data, std::size_t) {
    n = source_.read(data + old_size, chunk_size_);
    return old_size + (n ? *n : 0);
  });
  if (!n) {
    stopped_ = true;
    return false;
  }
  if (*n == 0) source_ended_ = true;
  return true;
}

void LineReader::pass_over(std::size_t length) {
  start_ += length;
  scanned_ = 0;
  consumed_ += length;
}

std::optional<std::string_view> LineReader::next() {
  while (!stopped_) {
    const char* begin = buffer_.data() + start_;
    const std::size_t available = buffer_.size() - start_;
    const void* feed =
        available > scanned_ ? std::memchr(begin + scanned_, '\n', available - scanned_) : nullptr;
    std::size_t length;
    std::size_t taken;
    if (feed) {
      length = static_cast<std::size_t>(static_cast<const char*>(feed) - begin);
      taken = length + 1;
    } else if (source_ended_) {
      if (available == 0) {
        stopped_ = true;
        break;
      }
      length = available;
      taken = available;
    } else {
      if (in_long_line_ || available > max_line_) {
        // Only where this line ends matters now: what was read of it is let go.
        in_long_line_ = true;
        pass_over(available);
      } else {
        scanned_ = available;
      }
      if (!fill()) break;
      continue;
    }
    if (std::exchange(in_long_line_, false) || length > max_line_) {
      pass_over(taken);
      continue;
    }
    const std::string_view line = without_carriage_return({begin, length});
    if (!quorvel::text::is_valid_utf8(line)) {
      stopped_ = true;
      break;
    }
    pass_over(taken);
    return line;
  }
  return std::nullopt;
}

ReverseLineReader::ReverseLineReader(int fd, std::size_t end, std::size_t max_line)
    : fd_(fd), max_line_(max_line), window_start_(end), line_end_(end) {
  finished_ = end == 0;
  if (!finished_) {
    // A final line feed ends the last line; it does not begin an empty one after it.
    char last;
    if (!read_at(fd_, &last, 1, end - 1)) {
      finished_ = true;
    } else if (last == '\n') {
      line_end_ = end - 1;
    }
  }
  window_start_ = line_end_;
}

bool ReverseLineReader::extend() {
  // Grow geometrically so that a long line costs linear copying, but to no more than one
  // byte past the longest line: that byte tells that the line is too long.
  const std::size_t room = max_line_ + 1 - window_.size();
  const std::size_t wanted = std::min(std::max<std::size_t>(65536, window_.size()), room);
  const std::size_t size = std::min(wanted, window_start_);
  // The two buffers take turns, so that reading back through a file allocates (and
  // faults in) no fresh memory at every step.
  // The size handed to the operation is not used: libstdc++ of g++ 12 hands it the grown
  // capacity instead when the string had to grow.
  const std::size_t total = size + window_.size();
  bool read = false;
  spare_.resize_and_overwrite(total, [&](char* data, std::size_t) {
    read = read_at(fd_, data, size, window_start_ - size).has_value();
    if (!read) return std::size_t{0};
    std::memcpy(data + size, window_.data(), window_.size());
    return total;
  });
  if (!read) return false;
  window_.swap(spare_);
  window_start_ -= size;
  return true;
}

bool ReverseLineReader::pass_over_line() {
  constexpr std::size_t kStep = 65536;
  window_.clear();
  while (window_start_ > 0) {
    const std::size_t size = std::min(kStep, window_start_);
    spare_.resize(size);
    if (!read_at(fd_, spare_.data(), size, window_start_ - size)) return false;
    window_start_ -= size;
    if (const void* found = ::memrchr(spare_.data(), '\n', size)) {
      window_start_ += static_cast<std::size_t>(static_cast<const char*>(found) - spare_.data());
      line_end_ = window_start_;
      return true;
    }
  }
  return false;
}

std::optional<std::string_view> ReverseLineReader::previous() {
  if (finished_) return std::nullopt;
  window_.resize(line_end_ - window_start_);
  for (;;) {
    // memrchr, where string_view's rfind goes back one byte at a time.
    const void* found = ::memrchr(window_.data(), '\n', window_.size());
    if (found) {
      const auto feed = static_cast<std::size_t>(static_cast<const char*>(found) - window_.data());
      const std::size_t begin = feed + 1;
      line_end_ = window_start_ + feed;
      if (window_.size() - begin > max_line_) {
        window_.resize(feed);
        continue;
      }
      return without_carriage_return(std::string_view(window_).substr(begin));
    }
    if (window_.size() > max_line_) {
      if (!pass_over_line()) break;
      continue;
    }
    if (window_start_ == 0) {
      finished_ = true;
      return without_carriage_return(window_);
    }
    if (!extend()) break;
  }
  finished_ = true;
  return std::nullopt;
}

std::optional<std::string> read_first_line(const std::filesystem::path& path) {
  auto file = FileHandle::open_for_reading(path);
  if (!file) return std::nullopt;
  std::string line;
  char buffer[8192];
  for (;;) {
    auto n = read_some(file->fd(), buffer, sizeof buffer);
    if (!n) return std::nullopt;
    if (*n == 0) break;
    const std::string_view chunk(buffer, *n);
    const auto feed = chunk.find('\n');
    if (feed != std::string_view::npos) {
      line.append(chunk.substr(0, feed + 1));
      break;
    }
    line.append(chunk);
    if (line.size() > kMaxHistoryLineBytes) return std::nullopt;
  }
  if (line.size() > kMaxHistoryLineBytes + (line.ends_with('\n') ? 1 : 0)) return std::nullopt;
  if (!quorvel::text::is_valid_utf8(line)) return std::nullopt;
  return line;
}

}  // namespace agentd::agent_projects
