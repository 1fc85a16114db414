// Any bytes a device sends end in the body to submit or the invalid-body answer: no crash,
// no read past the input; the body text is well-formed UTF-8 holding no blank line; and a
// body that was read survives being posted again.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agentd/pair_http/request.hpp"
#include "quorvel/json/json.hpp"
#include "quorvel/text/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace agentd::pair_http;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // The reader's view: pieces of 16 bytes, stopping at the first complete prefix or at
  // the size limit.
  constexpr std::size_t kPiece = 16;
  std::size_t taken = 0;
  while (taken < input.size() && taken < kMaxRequestBytes &&
         !request_complete(input.substr(0, taken))) {
    taken = std::min({taken + kPiece, input.size(), kMaxRequestBytes});
  }
  const auto received = input.substr(0, taken);

  const std::string body = body_text(received);
  if (!quorvel::text::is_valid_utf8(body) || body.find("\r\n\r\n") != std::string::npos)
    std::abort();

  auto outcome = read_request(received);
  if (auto* read = std::get_if<PairBody>(&outcome)) {
    quorvel::json::Json object = quorvel::json::Json::object();
    object["token"] = read->token;
    object["name"] = read->name;
    object["device_id"] = read->device_id;
    const std::string text = quorvel::json::dump_compact(object);
    const std::string again =
        "POST /pair HTTP/1.1\r\nContent-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text;
    if (!request_complete(again)) std::abort();
    auto reread = read_request(again);
    // A body holding a blank line of its own cannot come back whole; any other must.
    if (text.find("\r\n\r\n") == std::string::npos &&
        (!std::holds_alternative<PairBody>(reread) || std::get<PairBody>(reread) != *read)) {
      std::abort();
    }
  } else if (std::get<Answer>(outcome) != invalid_body_answer()) {
    std::abort();
  }
  return 0;
}
