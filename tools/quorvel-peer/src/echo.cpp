// serve-echo: accepts connections and sends every stream back as it arrives.

#include <iostream>
#include <vector>

#include "subcommands.hpp"

namespace quorvel::peer_tool {
namespace {

rt::Task<> echo_stream(peer::BiStream stream) {
  std::array<std::byte, 65536> buffer;
  for (;;) {
    auto n = co_await stream.recv.read(buffer);
    if (!n || *n == 0) break;
    if (!co_await stream.send.write(std::span(buffer.data(), *n))) co_return;
  }
  (void)stream.send.finish();
}

rt::Task<> serve_connection(peer::Incoming incoming, std::chrono::milliseconds limit) {
  auto connecting = incoming.accept();
  if (!connecting) co_return;
  auto connection = co_await connecting->handshake(limit);
  if (!connection) co_return;
  std::cerr << "connected " << connection->remote_key().to_text() << "\n";
  auto executor = co_await asio::this_coro::executor;
  std::vector<rt::ScopedTask> streams;
  for (;;) {
    auto stream = co_await connection->accept_bi();
    if (!stream) break;
    std::erase_if(streams, [](const rt::ScopedTask& t) { return t.finished(); });
    streams.emplace_back(executor, echo_stream(std::move(*stream)), "echo stream");
  }
  for (auto& task : streams) co_await task.join();
}

rt::Task<int> accept_all(peer::Endpoint endpoint, std::chrono::milliseconds limit) {
  auto executor = co_await asio::this_coro::executor;
  std::vector<rt::ScopedTask> connections;
  for (;;) {
    auto incoming = co_await endpoint.accept();
    if (!incoming) break;
    std::erase_if(connections, [](const rt::ScopedTask& t) { return t.finished(); });
    connections.emplace_back(executor, serve_connection(std::move(*incoming), limit), "echo connection");
  }
  co_return 0;
}

}  // namespace

int serve_echo(Tool& tool) {
  std::cout << "endpoint " << tool.endpoint.id().to_text() << "\n";
  for (const auto& bound : tool.endpoint.bound_sockets()) std::cout << "bound " << bound.to_string() << "\n";
  for (const auto& url : tool.endpoint.relay_map().urls()) std::cout << "relay " << url << "\n";
  std::cout.flush();
  return block_on(tool.runtime, accept_all(tool.endpoint, tool.options.timeout));
}

}  // namespace quorvel::peer_tool
