#pragma once
// JSON helpers shared by every record: compact writing and strict reading.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel::json {

// Object members keep insertion order, which is the records' declared key order.
using Json = nlohmann::ordered_json;

// Compact text: no spaces; only '"', '\' and characters below U+0020 escaped; other
// characters written as UTF-8. Ill-formed UTF-8 in a value is replaced by U+FFFD
// rather than failing the whole record.
std::string dump_compact(const Json& value);

// The value, or JSON null when absent.
template <class T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// Parses `text` as JSON, refusing duplicate object keys and ill-formed UTF-8.
std::optional<Json> parse_strict(std::string_view text);

// Reads the members of one JSON object with the records' strict rules. A member
// of the wrong type, out of range, or missing when required makes the read fail.
class ObjectReader {
 public:
  explicit ObjectReader(const Json& object) : object_(object) {}

  bool is_object() const { return object_.is_object(); }
  std::optional<std::string> required_string(std::string_view key);
  // Missing or null gives an empty result; another type marks the read failed.
  std::optional<std::string> optional_string(std::string_view key);
  std::optional<std::uint32_t> optional_u32(std::string_view key);
  std::optional<std::int32_t> optional_i32(std::string_view key);
  std::optional<bool> required_bool(std::string_view key);
  std::optional<std::uint64_t> required_u64(std::string_view key);
  std::optional<std::vector<std::string>> required_string_list(std::string_view key);

  // False once any member failed its rule.
  bool ok() const { return ok_; }

 private:
  const Json* find(std::string_view key) const;

  const Json& object_;
  bool ok_ = true;
};

}  // namespace quorvel::json
