/*
 * Takes connections from the endpoint until it closes or the task is cancelled, and runs each
 * admitted one as its own task. The admission place moves into that task, so ending the task frees
 * it. Refused connections are logged and get no task.
 */
#include "agentd/network/accept_loop.hpp"

#include <vector>

#include "quorvel/rt/runtime.hpp"

namespace agentd::network {

quorvel::rt::Task<> accept_loop(quorvel::peer::Endpoint endpoint, std::shared_ptr<Daemon> daemon,
                                StreamHandler handler) {
  // Cancellation must not throw here, or the joins at the end would be skipped.
  co_await asio::this_coro::throw_if_cancelled(false);
  AcceptShared shared{daemon, std::make_shared<ConnectionCounts>(), Admission::create(),
                      std::make_shared<Notices>(daemon->clock()), std::move(handler)};
  std::vector<quorvel::rt::ScopedTask> connections;
  for (;;) {
    auto accepting = endpoint.accept();
    auto incoming = co_await std::move(accepting);
    if (!incoming || co_await quorvel::rt::cancelled()) break;  // closed, or aborted
    // Without this sweep the list would grow with every connection ever served.
    std::erase_if(connections, [](const quorvel::rt::ScopedTask& task) { return task.finished(); });
    const std::string address = incoming->remote_address().address().to_string();
    auto place = shared.admission->admit(address);
    if (!place) {
      incoming->refuse();
      shared.notices->note(place.error() == Admission::Refusal::full ? Notice::refused_full
                                                                     : Notice::refused_busy_address,
                           address);
      continue;
    }
    connections.emplace_back(daemon->executor(),
                             serve_connection(std::move(*incoming), std::move(*place), shared),
                             "peer connection");
  }
  // Cancel all before joining any, so that they wind down together.
  for (auto& connection : connections) connection.cancel();
  for (auto& connection : connections) co_await connection.join();
}

}  // namespace agentd::network
