#pragma once
// The load's devices: device N is the key file DIR/device-NNN.key, made when absent.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "quorvel/peer/keys.hpp"

namespace quorvel::load {

std::filesystem::path device_key_path(const std::filesystem::path& key_dir, std::uint32_t device);

std::expected<peer::SecretKey, std::string> device_key(const std::filesystem::path& key_dir,
                                                       std::uint32_t device);

}  // namespace quorvel::load
