#include "places.hpp"

#include <algorithm>

namespace agentd::pair_http {

std::size_t PlaceTable::held_by(SourceAddress source) const {
  const auto found = held_.find(source);
  return found == held_.end() ? 0 : found->second;
}

Admission PlaceTable::admit(SourceAddress source) {
  Admission admission;
  const auto held = held_by(source);
  if (held >= share_) {
    admission.outcome = Admission::Outcome::source_at_share;
    return admission;
  }
  if (full()) {
    const auto victim = place_to_free(source);
    if (!victim) {
      admission.outcome = Admission::Outcome::listener_full;
      return admission;
    }
    admission.ended = entries_[*victim].id;
    admission.ended_source = entries_[*victim].source;
    remove_at(*victim);
  }
  admission.place = next_id_++;
  entries_.push_back({admission.place, source, PlacePhase::reading});
  ++held_[source];
  return admission;
}

std::optional<std::size_t> PlaceTable::place_to_free(SourceAddress source) const {
  // The address holding the most places gives one up, and only to one holding fewer:
  // addresses then end up with equal shares, never one starved by another. Among its
  // connections one already answered goes first, then the one that has waited longest.
  const auto newcomer_holds = held_by(source);
  std::optional<std::size_t> best;
  std::size_t best_holds = 0;
  bool best_lingering = false;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const auto& entry = entries_[i];
    if (entry.phase == PlacePhase::answering) continue;
    const auto holds = held_by(entry.source);
    const bool lingering = entry.phase == PlacePhase::lingering;
    if (!best || holds > best_holds || (holds == best_holds && lingering && !best_lingering)) {
      best = i;
      best_holds = holds;
      best_lingering = lingering;
    }
  }
  if (!best || best_holds <= newcomer_holds) return std::nullopt;
  return best;
}

void PlaceTable::set_phase(PlaceId place, PlacePhase phase) {
  const auto found = std::find_if(entries_.begin(), entries_.end(),
                                  [place](const Entry& entry) { return entry.id == place; });
  if (found != entries_.end()) found->phase = phase;
}

void PlaceTable::release(PlaceId place) {
  const auto found = std::find_if(entries_.begin(), entries_.end(),
                                  [place](const Entry& entry) { return entry.id == place; });
  if (found != entries_.end()) remove_at(static_cast<std::size_t>(found - entries_.begin()));
}

void PlaceTable::remove_at(std::size_t index) {
  const auto source = entries_[index].source;
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(index));
  if (auto held = held_.find(source); held != held_.end() && --held->second == 0) held_.erase(held);
}

}  // namespace agentd::pair_http
