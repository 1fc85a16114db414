#pragma once
// The daemon's numbered events: one broadcast channel of capacity 128 in which slow
// receivers lose the oldest events and are told how many they missed.
//
// State-lock rule: every change of daemon state that emits an event takes
// state_lock(), makes the change, emits, then releases the lock, so revision order
// is state order. The hub itself never takes the state lock.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agentd/types/daemon_event.hpp"
#include "quorvel/rt/random.hpp"
#include "quorvel/rt/task.hpp"

namespace agentd {

namespace detail {
struct EventChannel;
}

// What one receive gave.
struct ReceivedEvent {
  enum class Kind { event, lagged, closed };
  Kind kind = Kind::closed;
  types::DaemonEvent event;  // with Kind::event
  std::uint64_t missed = 0;  // with Kind::lagged
};

// One subscriber's position in the channel. Receives only events emitted after it
// was made. Movable; used by one task at a time.
class EventReceiver {
 public:
  explicit EventReceiver(std::shared_ptr<detail::EventChannel> channel);
  EventReceiver(EventReceiver&&) noexcept;
  EventReceiver& operator=(EventReceiver&&) noexcept;
  ~EventReceiver();

  // The next event, a missed-events notice, or the end once the hub is gone and the
  // queue is drained. A cancellation point: a cancelled receive takes no event.
  quorvel::rt::Task<ReceivedEvent> receive();
  // The same without waiting; nullopt when nothing is there yet.
  std::optional<ReceivedEvent> try_receive();

 private:
  std::shared_ptr<detail::EventChannel> channel_;
  std::uint64_t position_ = 0;
};

class EventHub {
 public:
  static constexpr std::size_t kCapacity = 128;

  // Chooses a new service instance from `random`; revision 0.
  explicit EventHub(quorvel::rt::RandomSource& random = quorvel::rt::system_random());
  // Closes the channel: receivers drain what is queued, then see the end.
  ~EventHub();
  EventHub(const EventHub&) = delete;
  EventHub& operator=(const EventHub&) = delete;

  const std::string& service_instance() const { return service_instance_; }
  // The counter's current value (the revision of the last emit).
  std::uint64_t revision() const { return revision_.load(); }

  // Numbers and broadcasts one event. Never waits, never fails; with no receiver the
  // event is discarded and the counter still advances.
  void emit(std::string_view name, quorvel::json::Json payload);

  EventReceiver subscribe();

  // Guards no data; held across each state change and its emit. The same lock
  // object is shared with the process manager.
  std::mutex& state_lock() { return *state_lock_; }
  const std::shared_ptr<std::mutex>& state_lock_handle() const { return state_lock_; }

 private:
  std::string service_instance_;
  std::shared_ptr<detail::EventChannel> channel_;
  std::shared_ptr<std::mutex> state_lock_;
  std::atomic<std::uint64_t> revision_{0};
};

}  // namespace agentd
