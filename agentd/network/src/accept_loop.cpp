#include "agentd/network/accept_loop.hpp"

#include <vector>

#include "quorvel/rt/runtime.hpp"

namespace agentd::network {

quorvel::rt::Task<> accept_loop(quorvel::peer::Endpoint endpoint, std::shared_ptr<Daemon> daemon,
                                StreamHandler handler) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto slots = Slots::create(kMaxConnections);
  auto counts = std::make_shared<ConnectionCounts>();
  std::vector<quorvel::rt::ScopedTask> connections;
  for (;;) {
    auto accepting = endpoint.accept();
    auto incoming = co_await std::move(accepting);
    if (!incoming || co_await quorvel::rt::cancelled()) break;  // closed, or aborted
    std::erase_if(connections, [](const quorvel::rt::ScopedTask& task) { return task.finished(); });
    auto slot = slots->try_take();
    if (!slot) {
      incoming->refuse();
      continue;
    }
    connections.emplace_back(
        daemon->executor(),
        serve_connection(std::move(*incoming), std::move(*slot), daemon, counts, handler),
        "peer connection");
  }
  for (auto& connection : connections) connection.cancel();
  for (auto& connection : connections) co_await connection.join();
}

}  // namespace agentd::network
