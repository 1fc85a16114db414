/*
 * Accepts connections on an endpoint and runs a task for each, which in turn runs a task for each
 * stream that writes back what it reads. Each level keeps its tasks in a vector local to its
 * coroutine. When the endpoint stops accepting, the outer vector is destroyed and its tasks are
 * cancelled, whereas a connection that yields no more streams first joins the ones it has.
 */
#include "quorvel/peer_echo/echo_server.hpp"

#include <memory>
#include <span>
#include <vector>

#include "quorvel/rt/runtime.hpp"

namespace quorvel::peer_echo {
namespace {

// The next read waits for the write, so a peer that does not take its echo is not read further. A
// read error finishes the sending half just as the end does; a failed write returns without
// finishing.
rt::Task<> echo_stream(peer::BiStream stream, std::size_t buffer_bytes) {
  std::vector<std::byte> buffer(buffer_bytes);
  for (;;) {
    auto n = co_await stream.recv.read(buffer);
    if (!n || *n == 0) break;
    if (!co_await stream.send.write(std::span(buffer.data(), *n))) co_return;
  }
  (void)stream.send.finish();
}

// A copy of the settings each: a connection's task may outlive serve_echo's frame, which
// only cancels it.
rt::Task<> serve_connection(peer::Connecting connecting, EchoSettings settings) {
  auto connection = co_await connecting.handshake(settings.handshake_limit);
  if (!connection) co_return;
  if (settings.on_connected) settings.on_connected(*connection);
  auto executor = co_await asio::this_coro::executor;
  std::vector<rt::ScopedTask> streams;
  for (;;) {
    auto stream = co_await connection->accept_bi();
    if (!stream) break;
    std::erase_if(streams, [](const rt::ScopedTask& t) { return t.finished(); });
    streams.emplace_back(executor, echo_stream(std::move(*stream), settings.buffer_bytes),
                         "echo stream");
  }
  for (auto& task : streams) co_await task.join();
}

}  // namespace

rt::Task<> serve_each_connection(peer::Endpoint endpoint,
                                 std::function<rt::Task<>(peer::Connecting)> serve) {
  auto executor = co_await asio::this_coro::executor;
  std::vector<rt::ScopedTask> connections;
  for (;;) {
    auto incoming = co_await endpoint.accept();
    if (!incoming) break;
    auto connecting = incoming->accept();
    // A failure here concerns one incoming connection, so accepting goes on.
    if (!connecting) continue;
    // Finished tasks are dropped at each arrival, or the vector would grow with every connection
    // ever served.
    std::erase_if(connections, [](const rt::ScopedTask& t) { return t.finished(); });
    connections.emplace_back(executor, serve(std::move(*connecting)), "served connection");
  }
}

rt::Task<> serve_echo(peer::Endpoint endpoint, EchoSettings settings) {
  auto serving =
      serve_each_connection(std::move(endpoint), [settings](peer::Connecting connecting) {
        return serve_connection(std::move(connecting), settings);
      });
  co_await std::move(serving);
}

}  // namespace quorvel::peer_echo
