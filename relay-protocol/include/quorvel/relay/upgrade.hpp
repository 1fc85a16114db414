#pragma once
// The HTTP/1.1 upgrade that opens a relay connection: the client's request, the relay's
// reading of it, the relay's answers and the client's reading of those. Pure functions
// over the bytes received so far, so both sides can be driven without sockets.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quorvel::relay {

// The answers the relay gives; every one but switching_protocols closes the connection.
enum class Answer {
  switching_protocols = 101,
  bad_request = 400,              // not HTTP, a bad request line or header, a body
  unauthorized = 401,             // the relay has access keys and none matches the token
  not_found = 404,                // another path
  method_not_allowed = 405,       // another method
  request_timeout = 408,          // no whole request within the time limit
  upgrade_required = 426,         // no Upgrade to our protocol
  header_fields_too_large = 431,  // no end of the headers within kMaxUpgradeRequestBytes
  service_unavailable = 503,      // the relay serves its most clients already
};

// The answer's bytes: the 101 with its Connection and Upgrade headers, any other as a
// status line with "Content-Length: 0" and "Connection: close".
std::string_view answer_text(Answer answer);
std::string_view reason_phrase(Answer answer);

// The request a client sends. `host` is the relay URL's host with its port when the
// port is not 443. Nothing when the host or token would break the header (a control byte;
// the token must be non-empty).
std::optional<std::string> build_upgrade_request(std::string_view host,
                                                 std::optional<std::string_view> token);

// A request the relay may upgrade: its Host and the Bearer token, when one was given.
// The token is the header's text after "Bearer " exactly as sent.
struct UpgradeRequest {
  std::string host;
  std::optional<std::string> token;
  bool operator==(const UpgradeRequest&) const = default;
};

// More bytes are needed before the request can be judged.
struct NeedMore {
  bool operator==(const NeedMore&) const = default;
};

// Reads the bytes received so far on a new connection: the request, the answer that
// refuses it (never switching_protocols), or NeedMore. Only the 401 and 503 verdicts are
// the relay's own to make after this. Bytes after the end of the headers are a body, which
// an upgrade must not have.
std::variant<NeedMore, UpgradeRequest, Answer> read_upgrade_request(std::string_view received);

// The client's reading of the relay's answer: NeedMore, or the status with the number of
// bytes the answer took (frames may follow a 101 in the same read). A malformed answer
// yields nothing.
struct AnswerRead {
  int status;
  std::size_t consumed;
  bool operator==(const AnswerRead&) const = default;
};
std::optional<std::variant<NeedMore, AnswerRead>> read_upgrade_answer(std::string_view received);

}  // namespace quorvel::relay
