#pragma once
// Shared between the listener task and its connection tasks.

#include <atomic>
#include <memory>
#include <utility>

#include "agentd/pair_http/listener.hpp"
#include "quorvel/rt/wait_list.hpp"

namespace agentd::pair_http {

struct ListenerState {
  explicit ListenerState(ListenerSetup setup) : running(setup.stop), setup(std::move(setup)) {}
  // First, so it is released last: a stop waiting for it then finds the setup (and the
  // daemon handle its submission holds) already gone.
  const ListenerStop::Running running;
  const ListenerSetup setup;
  std::atomic<std::size_t> open_connections{0};
  quorvel::rt::Notify connection_ended;
};

// One of the listener's connection places, held by a connection task until it ends.
class ConnectionSlot {
 public:
  explicit ConnectionSlot(std::shared_ptr<ListenerState> state) : state_(std::move(state)) {
    state_->open_connections.fetch_add(1);
  }
  ConnectionSlot(ConnectionSlot&& other) noexcept = default;
  ConnectionSlot& operator=(ConnectionSlot&&) = delete;
  ~ConnectionSlot() {
    if (!state_) return;
    state_->open_connections.fetch_sub(1);
    state_->connection_ended.notify_all();
  }
  const ListenerState& state() const { return *state_; }

 private:
  std::shared_ptr<ListenerState> state_;
};

// One connection: read the request within the limits (the read limit counting from
// `accepted_at`), submit its body, write the answer, close. `socket` runs on a strand of
// its own.
quorvel::rt::Task<> handle(asio::ip::tcp::socket socket, ConnectionSlot slot,
                           quorvel::rt::Clock::time_point accepted_at);

}  // namespace agentd::pair_http
