// Any bytes as the start of a connection: the reader yields NeedMore, a request or a
// refusal without crashing; a request is refused or taken only once its headers ended
// (every shorter prefix needs more), and what it read builds a request that reads back
// the same. The client's answer reader takes the same bytes.

#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "quorvel/relay/constants.hpp"
#include "quorvel/relay/upgrade.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel::relay;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const auto read = read_upgrade_request(input);
  if (const auto* answer = std::get_if<Answer>(&read)) {
    if (*answer == Answer::switching_protocols || *answer == Answer::unauthorized ||
        *answer == Answer::service_unavailable || *answer == Answer::request_timeout) {
      std::abort();  // verdicts only the relay itself makes
    }
  }
  if (const auto* request = std::get_if<UpgradeRequest>(&read)) {
    if (!input.ends_with("\r\n\r\n") || input.size() > kMaxUpgradeRequestBytes) std::abort();
    const auto end = input.find("\r\n\r\n");
    for (std::size_t n : {std::size_t{0}, end / 2, end, end + 3}) {
      if (!std::holds_alternative<NeedMore>(read_upgrade_request(input.substr(0, n)))) {
        std::abort();
      }
    }
    if (auto rebuilt = build_upgrade_request(request->host, request->token)) {
      const auto again = read_upgrade_request(*rebuilt);
      const auto* same = std::get_if<UpgradeRequest>(&again);
      if (!same || *same != *request) std::abort();
    }
  }
  if (std::holds_alternative<NeedMore>(read) && input.size() >= kMaxUpgradeRequestBytes) {
    std::abort();  // a reader must decide within the limit
  }

  if (auto answer = read_upgrade_answer(input)) {
    if (const auto* status = std::get_if<AnswerRead>(&*answer)) {
      if (status->consumed > input.size() || status->status < 100 || status->status > 999) {
        std::abort();
      }
    }
  }
  return 0;
}
