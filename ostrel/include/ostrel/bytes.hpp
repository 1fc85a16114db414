#pragma once
// Readers of the fixed-width fields of kernel structures held as bytes.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace ostrel::bytes {

// The field at `offset`, in host order as the system writes it. The caller has checked
// that `offset` plus the field's width lies within `bytes`; the field may be unaligned.
template <class Field>
Field field_at(std::span<const std::uint8_t> bytes, std::size_t offset) {
  Field value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

inline std::uint16_t u16_at(std::span<const std::uint8_t> bytes, std::size_t offset) {
  return field_at<std::uint16_t>(bytes, offset);
}

inline std::uint32_t u32_at(std::span<const std::uint8_t> bytes, std::size_t offset) {
  return field_at<std::uint32_t>(bytes, offset);
}

}  // namespace ostrel::bytes
