#pragma once
// The short-lived pairing listener: a TCP listener on all IPv4 interfaces that takes one
// request per connection, hands its body to the pairing submission and answers in JSON.
// The request logic is request.hpp; this is the socket side around it.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <asio.hpp>

#include "agentd/pair_http/listener_stop.hpp"
#include "agentd/pair_http/request.hpp"
#include "agentd/types/error.hpp"
#include "agentd/types/records.hpp"
#include "quorvel/rt/clock.hpp"
#include "quorvel/rt/task.hpp"

namespace agentd::pair_http {

struct Limits {
  // How long the listener accepts connections, from the start of its task.
  quorvel::rt::Clock::duration lifetime = std::chrono::seconds(120);
  // How long one connection may take to deliver its request, from its accept.
  quorvel::rt::Clock::duration read_limit = std::chrono::seconds(5);
  // The answer is small; the limit only frees the connection from a device that never reads.
  quorvel::rt::Clock::duration write_limit = std::chrono::seconds(5);
  // After answering, what the device still sends is read and dropped for at most this
  // long, so closing does not reset the connection before the device has read the answer.
  quorvel::rt::Clock::duration linger = std::chrono::seconds(1);
  std::size_t max_request_bytes = kMaxRequestBytes;
  // Connection places: connections served at once. Once every place is taken, a
  // connection from an address holding fewer places than another takes the place of that
  // address's oldest connection still reading (or already answered); one that can take
  // none is closed unanswered. Connections whose places were taken still end, so at most
  // twice this many descriptors are open; beyond that, connections wait in the kernel's
  // accept queue.
  std::size_t max_connections = 64;
  // Places one source address may hold; its further connections are closed unanswered,
  // so that one address cannot keep a device at another out.
  std::size_t max_connections_per_source = 8;
  // While every place is taken, the read limit is this, so that slow connections give
  // their places up sooner.
  quorvel::rt::Clock::duration busy_read_limit = std::chrono::seconds(1);
  // Connections refused or ended for room are logged at most once per this interval per
  // address and kind, with their counts.
  quorvel::rt::Clock::duration log_interval = std::chrono::seconds(10);
};

// The pairing submission: token, device identifier and name, as the body gave them.
using Submit = std::function<quorvel::rt::Task<types::Result<types::PairRequest>>(
    std::string token, std::string device_id, std::string name)>;

struct ListenerSetup {
  // Where connection tasks run, each on a strand of its own.
  asio::any_io_executor executor;
  // Not owned: must outlive the listener task and every connection task (at most
  // `lifetime` plus one connection's limits).
  quorvel::rt::Clock* clock = &quorvel::rt::steady_clock();
  Submit submit;
  Limits limits;
  // Never null; shared with whoever may end the listener before its lifetime.
  std::shared_ptr<ListenerStop> stop = std::make_shared<ListenerStop>();
};

// The bound listener, before its task runs.
struct BoundListener {
  asio::ip::tcp::acceptor acceptor;
  std::uint16_t port = 0;
};

// Binds a TCP listener to 0.0.0.0 with an operating-system port, on a strand of
// `executor`. Fails with ("network_error", "Could not open the pairing listener.") or,
// after closing it, ("network_error", "Could not read the pairing port.").
types::Result<BoundListener> bind_listener(const asio::any_io_executor& executor);

// Starts the listener task on `listener` (nobody keeps its handle; it ends by itself once
// `setup.limits.lifetime` has passed since this call, or at an accept failure that is
// not momentary, or early through `setup.stop`).
// Connections already accepted go on to their answer after it ends by itself.
void spawn_listener(asio::ip::tcp::acceptor listener, ListenerSetup setup);

// bind_listener, spawn_listener, then the pair URLs of `advertise` for its port.
types::Result<std::vector<std::string>> open_listener(ListenerSetup setup,
                                                      const asio::ip::address_v4& route_probe);

namespace errors {
// ("network_error", "Could not open the pairing listener.")
types::TesselError listener_not_opened();
// ("network_error", "Could not read the pairing port.")
types::TesselError port_not_read();
}  // namespace errors

}  // namespace agentd::pair_http
