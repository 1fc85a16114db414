/*
 * Turns JSON text into ordered nlohmann values and back, and reads typed members out of one
 * object. Both parsers put the raw bytes through the same check first and differ on a repeated
 * key: one lets the later value win, the other watches the parse events and refuses the text. The
 * member readers share one lookup and one flag that nothing here sets back to true, so a caller
 * can read several members and test ok() once at the end.
 */
#include "quorvel/json/json.hpp"
#include "quorvel/json/lenient.hpp"

#include <set>
#include <vector>

#include "quorvel/text/utf8.hpp"

namespace quorvel::json {

std::string dump_compact(const Json& value) {
  // The default error handler throws on ill-formed UTF-8, so the replacing one has to be named.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

namespace {

// nlohmann ends its input at a NUL byte, taking whatever follows for absent, and skips
// a leading byte order mark; neither is part of a JSON text.
bool may_be_json_text(std::string_view text) {
  return quorvel::text::is_valid_utf8(text) && text.find('\0') == std::string_view::npos &&
         !text.starts_with("\xEF\xBB\xBF");
}

}  // namespace

std::optional<Json> parse_lenient(std::string_view text) {
  if (!may_be_json_text(text)) return std::nullopt;
  // With exceptions off, a syntax error comes back as a discarded value. The text "null" is not an
  // error: it gives a result that holds JSON null.
  Json result = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (result.is_discarded()) return std::nullopt;
  return result;
}

std::optional<Json> parse_strict(std::string_view text) {
  if (!may_be_json_text(text)) return std::nullopt;
  // nlohmann keeps the last of two equal keys silently; track the keys of every open
  // object and refuse the text at the first repeat.
  std::vector<std::set<std::string>> open_objects;
  // The callback's return value only decides whether a value is kept and cannot stop the parse, so
  // a repeat is remembered here and judged at the end.
  bool duplicate = false;
  auto callback = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        // Back to the enclosing object's keys. In {"x":{"a":1},"y":{"a":2}} each "a" goes into a
        // set of its own, so neither counts as a repeat.
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case Json::parse_event_t::key:
        if (!open_objects.empty() &&
            !open_objects.back().insert(parsed.get<std::string>()).second) {
          duplicate = true;
        }
        break;
      default:
        break;
    }
    return true;
  };
  Json result = Json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/false);
  if (duplicate || result.is_discarded()) return std::nullopt;
  return result;
}

// The pointer leads into the caller's object, which must outlive the reader. A value that is no
// object looks like one without members: the optional readers then leave ok() true, and only
// is_object() tells the two apart.
const Json* ObjectReader::find(std::string_view key) const {
  if (!object_.is_object()) return nullptr;
  auto it = object_.find(key);
  return it == object_.end() ? nullptr : &*it;
}

std::optional<std::string> ObjectReader::required_string(std::string_view key) {
  const Json* member = find(key);
  if (!member || !member->is_string()) {
    ok_ = false;
    return std::nullopt;
  }
  return member->get<std::string>();
}

std::optional<std::string> ObjectReader::optional_string(std::string_view key) {
  const Json* member = find(key);
  if (!member || member->is_null()) return std::nullopt;
  if (!member->is_string()) {
    ok_ = false;
    return std::nullopt;
  }
  return member->get<std::string>();
}

std::optional<std::uint32_t> ObjectReader::optional_u32(std::string_view key) {
  const Json* member = find(key);
  if (!member || member->is_null()) return std::nullopt;
  // Compared at 64 bits before narrowing, since a direct 32-bit read would turn 4294967296 into 0.
  // A negative number or one written 1.0 is not stored as unsigned and fails.
  if (member->is_number_unsigned() && member->get<std::uint64_t>() <= UINT32_MAX) {
    return static_cast<std::uint32_t>(member->get<std::uint64_t>());
  }
  ok_ = false;
  return std::nullopt;
}

std::optional<std::int32_t> ObjectReader::optional_i32(std::string_view key) {
  const Json* member = find(key);
  if (!member || member->is_null()) return std::nullopt;
  // is_number_integer() is true for unsigned values too, so they are handled first: read as
  // signed, 18446744073709551615 would become -1 and pass the range check.
  if (member->is_number_unsigned()) {
    if (member->get<std::uint64_t>() <= INT32_MAX) {
      return static_cast<std::int32_t>(member->get<std::uint64_t>());
    }
  } else if (member->is_number_integer()) {
    const auto value = member->get<std::int64_t>();
    if (value >= INT32_MIN && value <= INT32_MAX) return static_cast<std::int32_t>(value);
  }
  ok_ = false;
  return std::nullopt;
}

std::optional<bool> ObjectReader::required_bool(std::string_view key) {
  const Json* member = find(key);
  if (!member || !member->is_boolean()) {
    ok_ = false;
    return std::nullopt;
  }
  return member->get<bool>();
}

std::optional<std::uint64_t> ObjectReader::required_u64(std::string_view key) {
  const Json* member = find(key);
  // A number above the 64-bit range is parsed as floating point and fails here. So does a value
  // built in code from a signed int, even a positive one.
  if (!member || !member->is_number_unsigned()) {
    ok_ = false;
    return std::nullopt;
  }
  return member->get<std::uint64_t>();
}

std::optional<std::vector<std::string>> ObjectReader::required_string_list(std::string_view key) {
  const Json* member = find(key);
  if (!member || !member->is_array()) {
    ok_ = false;
    return std::nullopt;
  }
  std::vector<std::string> items;
  // One item of another type fails the whole list; an empty array gives an empty list.
  for (const auto& item : *member) {
    if (!item.is_string()) {
      ok_ = false;
      return std::nullopt;
    }
    items.push_back(item.get<std::string>());
  }
  return items;
}

}  // namespace quorvel::json
