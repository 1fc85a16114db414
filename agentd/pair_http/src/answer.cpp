/*
 * Builds the listener's JSON answers and frames them as complete HTTP responses.
 */
#include "agentd/pair_http/answer.hpp"

#include <fmt/format.h>

#include "quorvel/json/json.hpp"

namespace agentd::pair_http {

Answer invalid_body_answer() {
  // Written out because `json_error` would put "message" before "ok" and so change the bytes sent.
  return Answer{400, R"({"ok":false,"message":"invalid pair body"})"};
}

Answer accepted_answer() {
  return Answer{200, R"({"ok":true})"};
}

Answer refused_answer(const types::TesselError& error) {
  return Answer{401, json_error(error.message)};
}

std::string json_error(std::string_view message) {
  quorvel::json::Json body = quorvel::json::Json::object();
  body["message"] = std::string(message);
  body["ok"] = false;
  return quorvel::json::dump_compact(body);
}

std::string http(std::uint16_t status, std::string_view body) {
  // The length counts bytes, not characters, as Content-Length requires: {"ok":true} gives 11.
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      status, status == 200 ? "OK" : "Error", body.size(), body);
}

}  // namespace agentd::pair_http
