/*
 * Reads the HTTP request that asks to switch to the relay protocol, and builds that request for
 * the other side. The reader keeps no state: it is handed the bytes received from the start and
 * answers with NeedMore, a refusal or the finished request. Until the blank line arrives it looks
 * only for bytes that cannot begin a request and for the size limit. After that it splits the head
 * into lines, checks the headers and then weighs path, method and protocol. The helpers work on
 * views into the caller's bytes; the result holds its own copies of host and token.
 */
#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "quorvel/relay/constants.hpp"
#include "quorvel/relay/upgrade.hpp"

namespace quorvel::relay {

namespace {

constexpr std::string_view kHeadersEnd = "\r\n\r\n";
constexpr std::string_view kLineEnd = "\r\n";

bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), is_tchar);
}

// A control byte other than horizontal tab: never part of a header line.
bool is_control(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return (byte < 0x20 && byte != '\t') || byte == 0x7F;
}

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The sizes are compared first because std::equal reads as many bytes from b as a has. Only ASCII
// letters are folded, so other bytes must match exactly.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

std::string_view trim_left(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  return text;
}

std::string_view trim(std::string_view text) {
  text = trim_left(text);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Whether a comma-separated header value lists `wanted` (compared ignoring case).
bool lists_token(std::string_view value, std::string_view wanted) {
  while (true) {
    const auto comma = value.find(',');
    if (equals_ignoring_case(trim(value.substr(0, comma)), wanted)) return true;
    if (comma == std::string_view::npos) return false;
    // With "h2c, quorvel-relay/2" the first pass compares "h2c"; the second starts after the comma
    // and trims the space.
    value.remove_prefix(comma + 1);
  }
}

struct RequestLine {
  std::string_view method;
  std::string_view target;
  std::string_view version;
};

// Takes exactly two spaces, so "GET  /x HTTP/1.1" is refused for its third. The version is checked
// only for its prefix here; the reader insists on HTTP/1.1 later.
std::optional<RequestLine> split_request_line(std::string_view line) {
  const auto first = line.find(' ');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = line.find(' ', first + 1);
  if (second == std::string_view::npos || line.find(' ', second + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  RequestLine out{line.substr(0, first), line.substr(first + 1, second - first - 1),
                  line.substr(second + 1)};
  if (!is_token(out.method) || out.target.empty() || !out.version.starts_with("HTTP/")) {
    return std::nullopt;
  }
  // is_control lets a tab through, so the tab is named separately.
  if (std::any_of(out.target.begin(), out.target.end(),
                  [](char c) { return is_control(c) || c == '\t'; })) {
    return std::nullopt;
  }
  return out;
}

// The bytes seen so far cannot begin a request: a control byte, or a bare line feed, or a
// whole first line that is not a request line. Lets garbage be answered without waiting
// for the time limit.
bool cannot_be_request(std::string_view received) {
  for (std::size_t i = 0; i < received.size(); ++i) {
    const char c = received[i];
    if (c == '\n' && (i == 0 || received[i - 1] != '\r')) return true;
    // A carriage return as the last byte received is let through, since its line feed may still be
    // on the way.
    if (c == '\r' && i + 1 < received.size() && received[i + 1] != '\n') return true;
    if (c != '\r' && c != '\n' && is_control(c)) return true;
  }
  const auto line_end = received.find(kLineEnd);
  if (line_end == std::string_view::npos) {
    // The method so far must still be a token.
    const auto space = received.find(' ');
    // With no space yet, all bytes must fit a method. Empty input passes, because all_of is true
    // for an empty range, and so the reader asks for more.
    return !std::all_of(received.begin(),
                        space == std::string_view::npos ? received.end() : received.begin() + space,
                        is_tchar);
  }
  return !split_request_line(received.substr(0, line_end));
}

struct Header {
  std::string_view name;
  std::string_view value;  // leading white space removed, trailing kept
};

std::optional<Header> split_header(std::string_view line) {
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  Header header{line.substr(0, colon), trim_left(line.substr(colon + 1))};
  // A space before the colon or a folded line is refused, never guessed at.
  if (!is_token(header.name)) return std::nullopt;
  return header;
}

}  // namespace

std::variant<NeedMore, UpgradeRequest, Answer> read_upgrade_request(std::string_view received) {
  const auto end = received.find(kHeadersEnd);
  if (end == std::string_view::npos) {
    if (cannot_be_request(received)) return Answer::bad_request;
    // At the limit with no end in sight, even one more byte would make the request too large.
    if (received.size() >= kMaxUpgradeRequestBytes) return Answer::header_fields_too_large;
    return NeedMore{};
  }
  if (end + kHeadersEnd.size() > kMaxUpgradeRequestBytes) return Answer::header_fields_too_large;
  // The head keeps the line end of its last line but not the blank line, so the loop below finds a
  // line end in each pass and never sees npos.
  const auto head = received.substr(0, end + kLineEnd.size());
  // Runs again over the complete head because the header checks below do not look for control
  // bytes themselves. It also refuses an empty first line.
  if (cannot_be_request(head)) return Answer::bad_request;
  // Nothing may follow the blank line: the protocol has not been switched yet, and the request has
  // no body.
  if (received.size() > end + kHeadersEnd.size()) return Answer::bad_request;

  std::vector<std::string_view> lines;
  for (std::string_view rest = head; !rest.empty();) {
    const auto line_end = rest.find(kLineEnd);
    lines.push_back(rest.substr(0, line_end));
    rest.remove_prefix(line_end + kLineEnd.size());
  }
  const auto request_line = split_request_line(lines.front());
  if (!request_line || request_line->version != "HTTP/1.1") return Answer::bad_request;

  std::optional<std::string_view> host;
  std::optional<std::string_view> authorization;
  std::optional<std::string_view> upgrade;
  bool connection_upgrade = false;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto header = split_header(lines[i]);
    if (!header) return Answer::bad_request;
    const auto value = trim(header->value);
    // Host, Authorization and Upgrade may each appear once. A second one is refused, so there is
    // no question of which value counts.
    if (equals_ignoring_case(header->name, "Host")) {
      if (host || value.empty()) return Answer::bad_request;
      host = value;
    } else if (equals_ignoring_case(header->name, "Authorization")) {
      if (authorization) return Answer::bad_request;
      // Takes the value with its trailing white space, unlike the other headers, because those
      // bytes may belong to the token.
      authorization = header->value;
    } else if (equals_ignoring_case(header->name, "Upgrade")) {
      if (upgrade) return Answer::bad_request;
      upgrade = value;
    } else if (equals_ignoring_case(header->name, "Connection")) {
      // Connection may be repeated; one line that lists "upgrade" is enough.
      connection_upgrade = connection_upgrade || lists_token(value, "upgrade");
    } else if (equals_ignoring_case(header->name, "Content-Length")) {
      if (value != "0") return Answer::bad_request;
    } else if (equals_ignoring_case(header->name, "Transfer-Encoding")) {
      return Answer::bad_request;
    }
  }
  if (!host) return Answer::bad_request;
  // The order decides the answer when several things are wrong: a POST to another path gets
  // not_found, not method_not_allowed.
  if (request_line->target != kUpgradePath) return Answer::not_found;
  if (request_line->method != "GET") return Answer::method_not_allowed;
  if (!upgrade || !connection_upgrade || !lists_token(*upgrade, kUpgradeProtocol)) {
    return Answer::upgrade_required;
  }

  UpgradeRequest request{std::string(*host), std::nullopt};
  // The token is every byte after "Bearer ": an access key may end in a space.
  constexpr std::string_view kBearer = "Bearer ";
  // The strict size check means "Bearer " with nothing after it leaves the token unset instead of
  // empty.
  if (authorization && authorization->size() > kBearer.size() &&
      equals_ignoring_case(authorization->substr(0, kBearer.size()), kBearer)) {
    request.token = std::string(authorization->substr(kBearer.size()));
  }
  return request;
}

// Returns nullopt for input that would not survive the trip. A line break in the host or token
// would start a header line of its own, and an empty token would read back as no token.
std::optional<std::string> build_upgrade_request(std::string_view host,
                                                 std::optional<std::string_view> token) {
  const auto bad_host_byte = [](char c) { return is_control(c) || c == ' ' || c == '\t'; };
  if (host.empty() || std::any_of(host.begin(), host.end(), bad_host_byte)) return std::nullopt;
  if (token && (token->empty() || std::any_of(token->begin(), token->end(), is_control) ||
                token->find('\t') != std::string_view::npos)) {
    return std::nullopt;
  }
  std::string request =
      fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nConnection: Upgrade\r\nUpgrade: {}\r\n",
                  kUpgradePath, host, kUpgradeProtocol);
  if (token) request += fmt::format("Authorization: Bearer {}\r\n", *token);
  request += "\r\n";
  // The same limit as the reader's, so a long token fails here and not at the relay.
  if (request.size() > kMaxUpgradeRequestBytes) return std::nullopt;
  return request;
}

}  // namespace quorvel::relay
