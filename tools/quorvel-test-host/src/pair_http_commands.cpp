// The local HTTP pairing listener: open_pair_listener.

#include "agentd/pair_http/open.hpp"
#include "command_support.hpp"
#include "quorvel/rt/timeout.hpp"

namespace quorvel::test_host {
namespace {

// Opens a listener for the current pairing window; {"urls": [...]}, loopback first.
quorvel::rt::Task<Answer> open_pair_listener(Host& host, const Json&) {
  agentd::pair_http::OpenOptions options;
  options.stop = host.pair_listeners;
  auto opening = agentd::pair_http::open(host.daemon, std::move(options));
  auto urls = co_await std::move(opening);
  if (!urls) co_return failure(urls.error());
  Json value = Json::object();
  value["urls"] = *urls;
  co_return Answer{true, std::move(value)};
}

}  // namespace

quorvel::rt::Task<> stop_pair_listeners(Host& host) {
  // A connection ends within its write limit once its submission has answered; the
  // bound only keeps a stuck submission from holding the exit for ever.
  (void)co_await quorvel::rt::with_timeout(host.daemon->clock(), std::chrono::seconds(10),
                                           host.pair_listeners->stop());
}

std::map<std::string, Handler> pair_http_commands() {
  return {{"open_pair_listener", open_pair_listener}};
}

}  // namespace quorvel::test_host
