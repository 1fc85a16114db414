// serve-echo: accepts connections and sends every stream back as it arrives.

#include <iostream>

#include "quorvel/peer_echo/echo_server.hpp"
#include "subcommands.hpp"

namespace quorvel::peer_tool {

int serve_echo(Tool& tool) {
  std::cout << "endpoint " << tool.endpoint.id().to_text() << "\n";
  for (const auto& bound : tool.endpoint.bound_sockets())
    std::cout << "bound " << bound.to_string() << "\n";
  for (const auto& url : tool.endpoint.relay_map().urls()) std::cout << "relay " << url << "\n";
  // Serving blocks from here on, so without the flush a script reading through a pipe might not
  // see the addresses it needs to connect.
  std::cout.flush();
  peer_echo::EchoSettings settings{
      tool.options.timeout, 64 * 1024, [](const peer::Connection& connection) {
        std::cerr << "connected " << connection.remote_key().to_text() << "\n";
      }};
  // Gives the serving task an int result for block_on. Endpoint and settings are parameters by
  // value, so they live in the coroutine's frame.
  auto serving = [](peer::Endpoint endpoint, peer_echo::EchoSettings settings) -> rt::Task<int> {
    co_await peer_echo::serve_echo(std::move(endpoint), std::move(settings));
    co_return 0;
  };
  return block_on(tool.runtime, serving(tool.endpoint, std::move(settings)));
}

}  // namespace quorvel::peer_tool
