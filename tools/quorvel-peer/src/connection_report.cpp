/*
 * Turns connection facts into the output of the subcommands: JSON lines, the shape of a close, the
 * kind of path in use, and a bounded wait for the close. The wait returns the close itself, which
 * a caller can pass through the JSON conversion and then print.
 */
#include "connection_report.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>

#include <cstdio>

namespace quorvel::peer_tool {

using quorvel::peer::ConnectionClose;

void print_line(const json::Json& value) {
  const std::string line = json::dump_compact(value) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

json::Json close_json(const ConnectionClose& close) {
  const char* kind = "application";
  switch (close.kind) {
    case ConnectionClose::Kind::application:
      kind = "application";
      break;
    case ConnectionClose::Kind::transport:
      kind = "transport";
      break;
    case ConnectionClose::Kind::idle_timeout:
      kind = "idle_timeout";
      break;
    case ConnectionClose::Kind::endpoint_closed:
      kind = "endpoint_closed";
      break;
    case ConnectionClose::Kind::stateless_reset:
      kind = "stateless_reset";
      break;
  }
  json::Json value = json::Json::object();
  value["code"] = close.code;
  value["reason"] = close.reason;
  // An origin other than the peer counts as this side.
  value["origin"] = close.origin == ConnectionClose::Origin::peer ? "host" : "device";
  value["kind"] = kind;
  return value;
}

const char* path_kind(const quorvel::peer::Connection& connection) {
  const auto selected = connection.selected_path();
  for (const auto& path : connection.paths()) {
    // With no path selected every entry is skipped, and a selected id missing from the list also
    // ends in "unknown".
    if (!selected || path.id != *selected) continue;
    return std::holds_alternative<quorvel::peer::RelayAddress>(path.remote) ? "relay" : "direct";
  }
  return "unknown";
}

rt::Task<std::optional<ConnectionClose>> closed_within(quorvel::peer::Connection connection,
                                                       std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto closing = connection.closed();
  auto sleeping = timer.async_wait(rt::nothrow);
  // The first to complete cancels the other: index 0 is the close, index 1 the timer. The
  // connection is held by value, so it lives as long as this wait.
  auto raced = co_await (std::move(closing) || std::move(sleeping));
  if (raced.index() == 1) co_return std::nullopt;
  co_return std::get<0>(std::move(raced));
}

}  // namespace quorvel::peer_tool
