/*
 * Holds both ends of the relay's answer: the fixed texts the relay sends and the parser a client
 * runs over the bytes received so far. The parser keeps no state, so the client calls it again
 * with the whole accumulated input after NeedMore.
 */
#include <charconv>

#include "quorvel/relay/constants.hpp"
#include "quorvel/relay/upgrade.hpp"

namespace quorvel::relay {

// Adjacent literals join into one, so the returned views point at static storage and never dangle.
#define QUORVEL_RELAY_REFUSAL(code, reason) \
  "HTTP/1.1 " #code " " reason "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"

std::string_view answer_text(Answer answer) {
  switch (answer) {
    case Answer::switching_protocols:
      // Spells out the value of kUpgradeProtocol, so both must change together.
      return "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n"
             "Upgrade: quorvel-relay/2\r\n\r\n";
    case Answer::bad_request:
      return QUORVEL_RELAY_REFUSAL(400, "Bad Request");
    case Answer::unauthorized:
      return QUORVEL_RELAY_REFUSAL(401, "Unauthorized");
    case Answer::not_found:
      return QUORVEL_RELAY_REFUSAL(404, "Not Found");
    case Answer::method_not_allowed:
      return QUORVEL_RELAY_REFUSAL(405, "Method Not Allowed");
    case Answer::request_timeout:
      return QUORVEL_RELAY_REFUSAL(408, "Request Timeout");
    case Answer::upgrade_required:
      return QUORVEL_RELAY_REFUSAL(426, "Upgrade Required");
    case Answer::header_fields_too_large:
      return QUORVEL_RELAY_REFUSAL(431, "Request Header Fields Too Large");
    case Answer::service_unavailable:
      return QUORVEL_RELAY_REFUSAL(503, "Service Unavailable");
  }
  return QUORVEL_RELAY_REFUSAL(400, "Bad Request");
}

#undef QUORVEL_RELAY_REFUSAL

std::string_view reason_phrase(Answer answer) {
  const auto text = answer_text(answer);
  // Skips two spaces: in "HTTP/1.1 404 Not Found" they are at 8 and 12, so the phrase starts at
  // 13.
  const auto start = text.find(' ', text.find(' ') + 1) + 1;
  return text.substr(start, text.find('\r') - start);
}

std::optional<std::variant<NeedMore, AnswerRead>> read_upgrade_answer(std::string_view received) {
  const auto end = received.find("\r\n\r\n");
  if (end == std::string_view::npos) {
    if (received.size() >= kMaxUpgradeRequestBytes) return std::nullopt;
    return NeedMore{};
  }
  // Only the answer's head counts towards the limit, not frames that follow it.
  if (end + 4 > kMaxUpgradeRequestBytes) return std::nullopt;
  const auto line = received.substr(0, received.find("\r\n"));
  constexpr std::string_view kVersion = "HTTP/1.1 ";
  if (!line.starts_with(kVersion) || line.size() < kVersion.size() + 3) return std::nullopt;
  const auto digits = line.substr(kVersion.size(), 3);
  // "HTTP/1.1 101" may end there, but "HTTP/1.1 1010" is refused.
  if (line.size() > kVersion.size() + 3 && line[kVersion.size() + 3] != ' ') return std::nullopt;
  int status = 0;
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), status);
  // from_chars stops early on "10x" and accepts "-10"; the pointer check and the lower bound
  // refuse these.
  if (ec != std::errc{} || ptr != digits.data() + digits.size() || status < 100) {
    return std::nullopt;
  }
  return AnswerRead{status, end + 4};
}

}  // namespace quorvel::relay
