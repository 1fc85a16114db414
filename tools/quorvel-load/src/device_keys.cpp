/*
 * Maps a device number to a key file in the load's key directory and gets the key from it, so a
 * device keeps its key between runs.
 */
#include "device_keys.hpp"

#include <fmt/format.h>

#include "quorvel/peer/key_file.hpp"

namespace quorvel::load {

std::filesystem::path device_key_path(const std::filesystem::path& key_dir, std::uint32_t device) {
  // Three digits are a minimum width: 7 gives device-007.key, 1000 gives device-1000.key.
  return key_dir / fmt::format("device-{:03}.key", device);
}

std::expected<peer::SecretKey, std::string> device_key(const std::filesystem::path& key_dir,
                                                       std::uint32_t device) {
  std::error_code ignored;
  std::filesystem::create_directories(key_dir, ignored);
  return peer::load_or_create_key_file(device_key_path(key_dir, device).string());
}

}  // namespace quorvel::load
