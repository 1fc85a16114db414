/*
 * Broadcasts events through one shared buffer instead of a queue per receiver: emit() appends, and
 * each receiver copies events out at its own position in the sequence. The channel's mutex guards
 * the buffer, the sequence numbers, the receiver count and the closed flag, while waiting goes
 * through Notify with that mutex released. Hub and receivers share ownership of the channel, so a
 * receiver can still drain it after the hub is gone.
 */
#include "agentd/events/event_hub.hpp"

#include <deque>

#include "agentd/types/uuid.hpp"
#include "quorvel/rt/wait_list.hpp"

namespace agentd {
namespace detail {

// The buffer always holds next_sequence - first_sequence events. Sequence numbers are not
// revisions: an event discarded for want of receivers uses up a revision but no sequence number.
struct EventChannel {
  std::mutex mutex;
  std::deque<types::DaemonEvent> buffer;  // at most kCapacity events
  std::uint64_t first_sequence = 0;       // sequence number of buffer.front()
  std::uint64_t next_sequence = 0;        // sequence number of the next event sent
  std::size_t receivers = 0;
  bool closed = false;
  quorvel::rt::Notify changed;
};

}  // namespace detail

EventReceiver::EventReceiver(std::shared_ptr<detail::EventChannel> channel)
    : channel_(std::move(channel)) {
  std::lock_guard lock(channel_->mutex);
  ++channel_->receivers;
  position_ = channel_->next_sequence;
}

// The receiver count stays as it is: the source is left with a null channel, so its destructor
// subtracts nothing.
EventReceiver::EventReceiver(EventReceiver&& other) noexcept
    : channel_(std::move(other.channel_)), position_(other.position_) {}

EventReceiver& EventReceiver::operator=(EventReceiver&& other) noexcept {
  if (this != &other) {
    // Leaves the old channel first. A count that stayed too high would keep emit() buffering for
    // nobody.
    if (channel_) {
      std::lock_guard lock(channel_->mutex);
      --channel_->receivers;
    }
    channel_ = std::move(other.channel_);
    position_ = other.position_;
  }
  return *this;
}

EventReceiver::~EventReceiver() {
  if (!channel_) return;
  std::lock_guard lock(channel_->mutex);
  --channel_->receivers;
}

std::optional<ReceivedEvent> EventReceiver::try_receive() {
  auto& channel = *channel_;
  std::lock_guard lock(channel.mutex);
  // After 130 emits a receiver still at 0 finds first_sequence at 2: it is told 2 were missed, and
  // its next call returns sequence 2, which is the third event.
  if (position_ < channel.first_sequence) {
    ReceivedEvent lagged{ReceivedEvent::Kind::lagged, {}, channel.first_sequence - position_};
    position_ = channel.first_sequence;
    return lagged;
  }
  if (position_ < channel.next_sequence) {
    ReceivedEvent received{ReceivedEvent::Kind::event,
                           channel.buffer[position_ - channel.first_sequence], 0};
    ++position_;
    return received;
  }
  // Tested last, so events still queued are delivered before the end is reported.
  if (channel.closed) return ReceivedEvent{};
  return std::nullopt;
}

quorvel::rt::Task<ReceivedEvent> EventReceiver::receive() {
  for (;;) {
    // Read the generation before looking, so an emit in between is never missed.
    const auto seen = channel_->changed.generation();
    if (auto received = try_receive()) co_return std::move(*received);
    // A cancelled wait took nothing from the channel; its caller is going away.
    if (auto ec = co_await channel_->changed.wait_changed(seen)) co_return ReceivedEvent{};
  }
}

EventHub::EventHub(quorvel::rt::RandomSource& random)
    : service_instance_(types::new_uuid_v4(random)),
      channel_(std::make_shared<detail::EventChannel>()),
      state_lock_(std::make_shared<std::mutex>()) {}

EventHub::~EventHub() {
  {
    std::lock_guard lock(channel_->mutex);
    channel_->closed = true;
  }
  channel_->changed.notify_all();
}

void EventHub::emit(std::string_view name, quorvel::json::Json payload) {
  // Numbered before the channel's mutex is taken, so buffer order matches revision order only when
  // callers hold state_lock() across the emit.
  const auto revision = revision_.fetch_add(1) + 1;
  {
    std::lock_guard lock(channel_->mutex);
    if (channel_->receivers == 0) return;
    channel_->buffer.push_back(types::DaemonEvent{service_instance_, std::to_string(revision),
                                                  std::string(name), std::move(payload)});
    ++channel_->next_sequence;
    if (channel_->buffer.size() > kCapacity) {
      channel_->buffer.pop_front();
      ++channel_->first_sequence;
    }
  }
  channel_->changed.notify_all();
}

EventReceiver EventHub::subscribe() {
  return EventReceiver(channel_);
}

}  // namespace agentd
