#pragma once
// Line-by-line reading of history files: plain or zstd-compressed, forwards, and for
// plain files also backwards from a known end.

#include <zstd.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "file_system.hpp"

namespace agentd::agent_projects {

// A stream of bytes. `read` gives the number of bytes written (0 at the end) or none
// on an error; after an error or the end it is not called again.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::optional<std::size_t> read(char* buffer, std::size_t capacity) = 0;
};

// Reads a descriptor it does not own.
class PlainSource final : public ByteSource {
 public:
  explicit PlainSource(int fd) : fd_(fd) {}
  std::optional<std::size_t> read(char* buffer, std::size_t capacity) override;

 private:
  int fd_;
};

// Decompresses a zstd stream (one or more frames) from a descriptor it does not own.
// A stream that ends inside a frame is an error: the decoder itself reports none.
class ZstdSource final : public ByteSource {
 public:
  // None when the decoder cannot be created.
  static std::unique_ptr<ZstdSource> create(int fd);
  ~ZstdSource() override;
  std::optional<std::size_t> read(char* buffer, std::size_t capacity) override;

 private:
  ZstdSource(int fd, ZSTD_DCtx* context);

  int fd_;
  ZSTD_DCtx* context_;
  std::string input_;
  ZSTD_inBuffer in_{nullptr, 0, 0};
  bool input_ended_ = false;
  bool saw_input_ = false;
  bool output_may_be_pending_ = false;
  std::size_t last_result_ = 0;  // 0 when the last call ended a frame
};

// The longest line the readers give, in bytes before its line feed: a longer one is
// passed over unread, as a line that is not JSON would be skipped, so that no file makes
// a reader hold (and parse) more than this at once. An image the agents accept, base64
// encoded, fits.
inline constexpr std::size_t kMaxHistoryLineBytes = 8u << 20;

// Splits a source into lines. A line ends at a line feed, which is not part of it, nor is
// a carriage return before it; the last line may lack the line feed. A line longer than
// `max_line` is passed over without being held or checked. Reading ends at the end of the
// source or at the first line that cannot be read: a read or decompression error, or
// bytes that are not UTF-8 (that line is not given).
class LineReader {
 public:
  explicit LineReader(ByteSource& source, std::size_t chunk_size = 65536,
                      std::size_t max_line = kMaxHistoryLineBytes)
      : source_(source), chunk_size_(chunk_size), max_line_(max_line) {}

  // The next line, valid until the next call; none once reading ended.
  std::optional<std::string_view> next();

  // Bytes of the source taken by the lines given so far, line feeds included.
  std::size_t consumed() const { return consumed_; }

 private:
  bool fill();
  // Takes `length` bytes from the buffer without giving them as a line.
  void pass_over(std::size_t length);

  ByteSource& source_;
  std::size_t chunk_size_;
  std::size_t max_line_;
  std::string buffer_;
  std::size_t start_ = 0;    // first byte of the current line in buffer_
  std::size_t scanned_ = 0;  // bytes after start_ known to hold no line feed
  std::size_t consumed_ = 0;
  bool source_ended_ = false;
  bool stopped_ = false;
  bool in_long_line_ = false;  // the buffer starts inside a line already passed over
};

// The lines of the first `end` bytes of a plain file, last line first, with the same
// line rules as LineReader given the same `max_line` (the bytes are expected to have
// passed it already; a read error ends the reading).
class ReverseLineReader {
 public:
  ReverseLineReader(int fd, std::size_t end, std::size_t max_line = kMaxHistoryLineBytes);

  // The previous line, valid until the next call; none before the first line.
  std::optional<std::string_view> previous();

 private:
  bool extend();
  // Moves back past the line that ends at line_end_ without holding it; false when the
  // reading ended (the file's start reached, or a read error).
  bool pass_over_line();

  int fd_;
  std::size_t max_line_;
  std::string window_;  // bytes [window_start_, window_start_ + window_.size())
  std::string spare_;   // the next window is built here
  std::size_t window_start_;
  std::size_t line_end_;  // end of the next line to give, as an offset into the file
  bool finished_ = false;
};

// The first line of a file, read through one 8,192-byte buffer at a time: the bytes up
// to the first line feed, the line feed included when there is one. Empty for an empty
// file; none when the file cannot be read, the line is longer than kMaxHistoryLineBytes
// or it is not UTF-8.
std::optional<std::string> read_first_line(const std::filesystem::path& path);

}  // namespace agentd::agent_projects
