#include "agentd/pair_http/request.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

#include "quorvel/text/utf8.hpp"

namespace agentd::pair_http {
namespace {

constexpr std::string_view kBlankLine = "\r\n\r\n";
constexpr std::string_view kLineEnd = "\r\n";
// A length no request within kMaxRequestBytes can need; longer digit runs are refused
// before they could overflow.
constexpr std::size_t kMaxLengthDigits = 9;

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::optional<std::size_t> parse_length(std::string_view text) {
  if (text.empty() || text.size() > kMaxLengthDigits) return std::nullopt;
  std::size_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::size_t>(c - '0');
  }
  return value;
}

}  // namespace

std::optional<std::size_t> declared_length(std::string_view headers) {
  std::optional<std::size_t> length;
  bool request_line = true;
  while (!headers.empty()) {
    const auto end = headers.find(kLineEnd);
    const auto line = headers.substr(0, end);
    headers = end == std::string_view::npos ? std::string_view{} : headers.substr(end + 2);
    if (std::exchange(request_line, false)) continue;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos ||
        !equals_ignoring_case(line.substr(0, colon), "content-length")) {
      continue;
    }
    auto value = parse_length(trim_blanks(line.substr(colon + 1)));
    if (!value || (length && *length != *value)) return std::nullopt;
    length = value;
  }
  return length;
}

bool request_complete(std::string_view received) {
  const auto blank = received.find(kBlankLine);
  if (blank == std::string_view::npos) return false;
  const auto body = received.substr(blank + kBlankLine.size());
  if (auto length = declared_length(received.substr(0, blank))) return body.size() >= *length;
  // Nothing promises a body, and none has begun: there is nothing left to wait for.
  if (body.empty()) return true;
  if (body.find(kBlankLine) != std::string_view::npos) return true;
  // A device trickling bytes would otherwise have its body parsed after every read.
  const auto last = body.find_last_not_of(" \t\r\n");
  if (last == std::string_view::npos || (body[last] != '}' && body[last] != ']')) return false;
  return parse_pair_body(quorvel::text::replace_ill_formed(body)).has_value();
}

std::string body_text(std::string_view received) {
  // Splitting the raw bytes first is the same as splitting the decoded text: a
  // replacement never takes in or gives out a carriage return or a line feed.
  const auto blank = received.find(kBlankLine);
  if (blank == std::string_view::npos) return {};
  auto body = received.substr(blank + kBlankLine.size());
  // What follows the declared length is the next request of a pipelining device.
  if (auto length = declared_length(received.substr(0, blank))) body = body.substr(0, *length);
  std::string text = quorvel::text::replace_ill_formed(body);
  text.resize(std::min(text.size(), text.find(kBlankLine)));
  return text;
}

std::variant<PairBody, Answer> read_request(std::string_view received) {
  if (auto body = parse_pair_body(body_text(received))) return std::move(*body);
  return invalid_body_answer();
}

Answer answer_submission(const types::Result<types::PairRequest>& submitted) {
  if (!submitted) return refused_answer(submitted.error());
  return accepted_answer();
}

}  // namespace agentd::pair_http
