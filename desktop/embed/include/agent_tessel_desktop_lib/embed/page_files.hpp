#pragma once
// The panel's page files, embedded in the executable Brotli-compressed by the
// quorvel-embed build tool, and their lookup. Nothing decompressed is cached: every
// lookup decodes afresh.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace agent_tessel_desktop_lib::embed {

struct PageFile {
  std::string_view key;           // absolute path, "/index.html"
  std::string_view content_type;  // "text/html", "text/javascript", ...
  const unsigned char* stored;    // Brotli stream
  std::size_t stored_size;
};

struct PageFileTable {
  std::span<const PageFile> files;
  // SHA-256 of each script file's exact bytes, Base64, computed when the program is built.
  std::span<const std::string_view> script_hashes;
};

// The table the build generated from the page build's output folder.
const PageFileTable& panel_files();

struct ServedFile {
  std::string bytes;
  std::string_view content_type;
};

// The decompressed file for `key`; nothing for an unknown key or bytes that fail to
// decode (they count as missing).
std::optional<ServedFile> find(const PageFileTable& table, std::string_view key);

// Decodes a whole Brotli stream through 4,096-byte input and output windows; nothing for
// a corrupt or truncated stream.
std::optional<std::string> decompress(std::span<const unsigned char> stored);

}  // namespace agent_tessel_desktop_lib::embed
