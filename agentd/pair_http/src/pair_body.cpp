#include "agentd/pair_http/pair_body.hpp"

#include "quorvel/json/json.hpp"

namespace agentd::pair_http {

std::optional<PairBody> parse_pair_body(std::string_view text) {
  auto parsed = quorvel::json::parse_strict(text);
  if (!parsed) return std::nullopt;
  if (parsed->is_array()) {
    if (parsed->size() != 3) return std::nullopt;
    for (const auto& item : *parsed) {
      if (!item.is_string()) return std::nullopt;
    }
    return PairBody{(*parsed)[0].get<std::string>(), (*parsed)[1].get<std::string>(),
                    (*parsed)[2].get<std::string>()};
  }
  quorvel::json::ObjectReader reader(*parsed);
  if (!reader.is_object()) return std::nullopt;
  auto token = reader.required_string("token");
  auto name = reader.required_string("name");
  auto device_id = reader.required_string("device_id");
  if (!reader.ok()) return std::nullopt;
  return PairBody{std::move(*token), std::move(*name), std::move(*device_id)};
}

}  // namespace agentd::pair_http
