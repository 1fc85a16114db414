#pragma once
// The network change monitor: an up-to-date snapshot of the host's network, published
// through an observable value, rebuilt 250 ms after routing changes settle or after the
// process resumes from a suspension.

#include <expected>
#include <memory>

#include "ostrel/interface.hpp"
#include "quorvel/rt/runtime.hpp"
#include "veyra/interfaces/state.hpp"
#include "veyra/netmon/actor.hpp"
#include "veyra/netmon/error.hpp"
#include "veyra/netmon/observable.hpp"
#include "veyra/netmon/route_socket.hpp"

namespace veyra::netmon {

using StateWatcher = Observable<interfaces::State>::Watcher;

struct MonitorOptions {
  ostrel::interface::Roots roots;
  std::optional<MonitorClock> clock;  // the system's clocks when absent
  StateBuilder build_state;           // State::build over `roots` when empty
  bsd::SocketFactory socket_factory;  // rtnetlink when empty
};

class Monitor {
 public:
  // `Monitor::new`: opens the routing socket, then builds the first state on the calling
  // task (a change made meanwhile is seen), and starts both tasks on the caller's executor. Fails
  // with Actor when the socket cannot be made. No default argument: g++ 12 destroys a coroutine's
  // defaulted temporary twice; callers await a named operation.
  static quorvel::rt::Task<std::expected<std::unique_ptr<Monitor>, Error>> create(
      MonitorOptions options);
  // The same, for a caller that is not a task (an endpoint's bind); the tasks run on `executor`.
  static std::expected<std::unique_ptr<Monitor>, Error> start(asio::any_io_executor executor,
                                                              MonitorOptions options);
  ~Monitor();  // stops both tasks

  // Its current value is the first state until the actor publishes another.
  StateWatcher interface_state();
  // Asks for a re-check; ChannelClosed once the actor has ended.
  quorvel::rt::Task<std::expected<void, Error>> network_change();

 private:
  Monitor() = default;
  asio::any_io_executor executor_;
  std::shared_ptr<actor::Mailbox> mailbox_;
  std::shared_ptr<Observable<interfaces::State>> state_;
  quorvel::rt::ScopedTask actor_task_;
};

}  // namespace veyra::netmon
