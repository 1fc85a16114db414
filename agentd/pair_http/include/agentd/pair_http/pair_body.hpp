#pragma once
// The JSON body a device posts to the pairing listener.

#include <optional>
#include <string>
#include <string_view>

namespace agentd::pair_http {

struct PairBody {
  std::string token;      // the invitation's token
  std::string name;       // the name the device gives itself
  std::string device_id;  // the device's endpoint identifier
  bool operator==(const PairBody&) const = default;
};

// Reads `text` as one JSON object holding "token", "name" and "device_id" as strings (in
// any order, other members ignored), or as an array of exactly three strings in the order
// token, name, device_id. Only white space may surround the value; a repeated key, a
// missing member or a value that is not a string gives nullopt.
std::optional<PairBody> parse_pair_body(std::string_view text);

}  // namespace agentd::pair_http
