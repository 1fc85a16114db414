#pragma once
// One pairing request as bytes: when reading may stop, where the body is, and what to do
// with it. Pure functions, so the whole request path can be driven without sockets.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "agentd/pair_http/answer.hpp"
#include "agentd/pair_http/pair_body.hpp"
#include "agentd/types/error.hpp"
#include "agentd/types/records.hpp"

namespace agentd::pair_http {

// At most this many bytes of a request are read; the rest is never looked at.
inline constexpr std::size_t kMaxRequestBytes = 4096;

// The Content-Length the headers declare: nullopt when there is none, or when it is not
// one decimal number (several headers that disagree count as none).
std::optional<std::size_t> declared_length(std::string_view headers);

// True once `received` holds a whole request, so reading may stop: the headers have
// ended (CR LF CR LF) and, with a declared Content-Length, that many body bytes have
// arrived. Without one, the request is whole at the end of its headers when nothing
// follows them yet (a GET), or once the body that follows is already a valid pair body
// or is closed by a second blank line; otherwise the reader goes on until the device
// closes its side or a limit is reached.
bool request_complete(std::string_view received);

// The body text: what follows the first blank line, cut at the declared Content-Length
// (the rest belongs to a request pipelined behind it), decoded as UTF-8 (ill-formed
// sequences replaced by U+FFFD) and cut at the next blank line. Empty when there is no
// blank line. Of the request line and headers only Content-Length is read.
std::string body_text(std::string_view received);

// What a request asks for: the pair body to submit, or the answer when it holds none.
std::variant<PairBody, Answer> read_request(std::string_view received);

// The answer to the daemon's verdict on a submission.
Answer answer_submission(const types::Result<types::PairRequest>& submitted);

}  // namespace agentd::pair_http
