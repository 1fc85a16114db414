#pragma once
// What the pairing listener answers: a status code and a small JSON body, sent as a
// whole HTTP/1.1 response.

#include <cstdint>
#include <string>
#include <string_view>

#include "agentd/types/error.hpp"

namespace agentd::pair_http {

struct Answer {
  std::uint16_t status = 0;
  std::string body;  // JSON text
  bool operator==(const Answer&) const = default;
};

// 400 {"ok":false,"message":"invalid pair body"}: no body, or not a valid pair body.
Answer invalid_body_answer();
// 200 {"ok":true}: the daemon recorded the pending request.
Answer accepted_answer();
// 401 with the refusal's message in json_error form; its code is not sent.
Answer refused_answer(const types::TesselError& error);

// {"message":<text as a JSON string>,"ok":false}, compact, members in that order.
std::string json_error(std::string_view message);

// The whole response: status line (reason "OK" for 200, "Error" otherwise), then
// Content-Type: application/json, Content-Length and Connection: close, a blank line
// and the body; every line ends in CR LF.
std::string http(std::uint16_t status, std::string_view body);

inline std::string http(const Answer& answer) {
  return http(answer.status, answer.body);
}

}  // namespace agentd::pair_http
