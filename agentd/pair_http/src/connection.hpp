#pragma once
// Shared between the listener task and its connection tasks.

#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "agentd/pair_http/listener.hpp"
#include "places.hpp"
#include "quorvel/rt/wait_list.hpp"

namespace agentd::pair_http {

// What the listener tells one connection while it runs.
struct PlaceSignal {
  // Its place was given to a connection from another address: it ends now.
  std::atomic<bool> ended{false};
  // Notified when `ended` is set and whenever the listener fills up or has room again.
  quorvel::rt::Notify changed;
};

class ListenerState {
 public:
  explicit ListenerState(ListenerSetup setup)
      : running(setup.stop),
        setup(std::move(setup)),
        places_(this->setup.limits.max_connections, this->setup.limits.max_connections_per_source) {
  }

  // First, so it is released last: a stop waiting for it then finds the setup (and the
  // daemon handle its submission holds) already gone.
  const ListenerStop::Running running;
  const ListenerSetup setup;
  // Connection tasks alive, whether or not they still hold a place.
  std::atomic<std::size_t> open_connections{0};
  quorvel::rt::Notify connection_ended;

  // Takes a place for a connection from `source`; when that ends another connection,
  // that one is told at once.
  Admission admit(SourceAddress source, std::shared_ptr<PlaceSignal> signal);
  void set_phase(PlaceId place, PlacePhase phase);
  void release(PlaceId place);
  bool full() const;

 private:
  // Called with `mutex_` held: tells every connection when the listener filled up or has
  // room again, so that each reading one applies the read limit that holds now.
  void tell_if_fullness_changed(bool was_full);

  mutable std::mutex mutex_;
  PlaceTable places_;
  std::unordered_map<PlaceId, std::shared_ptr<PlaceSignal>> signals_;
};

// One connection task's hold on the listener: counted in `open_connections` until the task
// ends, and its place (unless another connection took it) given back then.
class ConnectionSlot {
 public:
  ConnectionSlot(std::shared_ptr<ListenerState> state, PlaceId place,
                 std::shared_ptr<PlaceSignal> signal)
      : state_(std::move(state)), place_(place), signal_(std::move(signal)) {
    state_->open_connections.fetch_add(1);
  }
  ConnectionSlot(ConnectionSlot&& other) noexcept = default;
  ConnectionSlot& operator=(ConnectionSlot&&) = delete;
  ~ConnectionSlot() {
    if (!state_) return;
    state_->release(place_);
    state_->open_connections.fetch_sub(1);
    state_->connection_ended.notify_all();
  }
  ListenerState& state() const { return *state_; }
  PlaceId place() const { return place_; }
  PlaceSignal& signal() const { return *signal_; }

 private:
  std::shared_ptr<ListenerState> state_;
  PlaceId place_;
  std::shared_ptr<PlaceSignal> signal_;
};

// One connection: read the request within the limits (the read limit counting from
// `accepted_at`, shortened while the listener is full), submit its body, write the
// answer, close. `socket` runs on a strand of its own.
quorvel::rt::Task<> handle(asio::ip::tcp::socket socket, ConnectionSlot slot,
                           quorvel::rt::Clock::time_point accepted_at);

}  // namespace agentd::pair_http
