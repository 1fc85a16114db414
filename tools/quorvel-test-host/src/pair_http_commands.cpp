// The local HTTP pairing listener: open_pair_listener.

#include "agentd/pair_http/open.hpp"
#include "command_support.hpp"

namespace quorvel::test_host {
namespace {

// Opens a listener for the current pairing window; {"urls": [...]}, loopback first.
quorvel::rt::Task<Answer> open_pair_listener(Host& host, const Json&) {
  auto opening = agentd::pair_http::open(host.daemon);
  auto urls = co_await std::move(opening);
  if (!urls) co_return failure(urls.error());
  Json value = Json::object();
  value["urls"] = *urls;
  co_return Answer{true, std::move(value)};
}

}  // namespace

std::map<std::string, Handler> pair_http_commands() {
  return {{"open_pair_listener", open_pair_listener}};
}

}  // namespace quorvel::test_host
