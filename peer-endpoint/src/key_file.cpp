/*
 * Loads a secret key from a file that holds just the raw seed bytes, or generates and stores one
 * if the file does not exist. Only a missing file leads to creation; any other open error, or a
 * wrong length, goes back to the caller as text and leaves the existing file untouched.
 */
#include "quorvel/peer/key_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "quorvel/sys/file_io.hpp"

namespace quorvel::peer {
namespace {

std::string failure(const std::string& path, const char* what, const std::error_code& error) {
  return "Could not " + std::string(what) + " the key file " + path + ": " + error.message();
}

}  // namespace

std::expected<SecretKey, std::string> load_or_create_key_file(const std::string& path) {
  auto opened = sys::open_file(path, O_RDONLY | O_NOFOLLOW);
  if (!opened && opened.error() == std::errc::no_such_file_or_directory) {
    // O_EXCL makes creation fail if the file has appeared since the first open, so another
    // process's key is not overwritten.
    auto created = sys::open_file(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (!created) return std::unexpected(failure(path, "create", created.error()));
    auto key = SecretKey::generate();
    // The mode again: a umask may have taken bits from the 0600 asked at creation.
    auto written = sys::set_mode(created->get(), 0600);
    if (written) written = sys::write_all(created->get(), std::as_bytes(std::span(key.seed())));
    if (written) written = sys::sync_file(created->get());
    created->reset();
    // Remove the partial file, or the next call would open it and fail on its length instead of
    // creating a key.
    if (!written) {
      ::unlink(path.c_str());
      return std::unexpected(failure(path, "write", written.error()));
    }
    return key;
  }
  if (!opened) return std::unexpected(failure(path, "open", opened.error()));
  // One byte more than a key, to tell a longer file from an exact one.
  std::array<std::uint8_t, SecretKey::size + 1> content{};
  auto got = sys::read_full(opened->get(), std::as_writable_bytes(std::span(content)));
  opened->reset();
  // A read of 33 bytes means the file is too long, and fewer than 32 that it is too short.
  if (!got || *got != SecretKey::size) {
    std::memset(content.data(), 0, content.size());
    return std::unexpected("The key file " + path + " does not hold a 32-byte key.");
  }
  SecretKey::Bytes seed{};
  std::copy_n(content.begin(), seed.size(), seed.begin());
  std::memset(content.data(), 0, content.size());
  SecretKey key(seed);
  std::memset(seed.data(), 0, seed.size());
  return key;
}

}  // namespace quorvel::peer
