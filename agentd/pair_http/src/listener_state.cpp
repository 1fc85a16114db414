#include "connection.hpp"

namespace agentd::pair_http {

Admission ListenerState::admit(SourceAddress source, std::shared_ptr<PlaceSignal> signal) {
  std::lock_guard lock(mutex_);
  const bool was_full = places_.full();
  auto admission = places_.admit(source);
  if (admission.outcome != Admission::Outcome::admitted) return admission;
  if (admission.ended) {
    if (auto ended = signals_.extract(*admission.ended)) {
      ended.mapped()->ended = true;
      ended.mapped()->changed.notify_all();
    }
  }
  signals_.emplace(admission.place, std::move(signal));
  tell_if_fullness_changed(was_full);
  return admission;
}

void ListenerState::set_phase(PlaceId place, PlacePhase phase) {
  std::lock_guard lock(mutex_);
  places_.set_phase(place, phase);
}

void ListenerState::release(PlaceId place) {
  std::lock_guard lock(mutex_);
  const bool was_full = places_.full();
  places_.release(place);
  signals_.erase(place);
  tell_if_fullness_changed(was_full);
}

bool ListenerState::full() const {
  std::lock_guard lock(mutex_);
  return places_.full();
}

void ListenerState::tell_if_fullness_changed(bool was_full) {
  if (places_.full() == was_full) return;
  for (auto& [place, signal] : signals_) signal->changed.notify_all();
}

}  // namespace agentd::pair_http
