#pragma once
// Who holds the listener's connection places: at most `capacity` in all and at most
// `share` per source address. When every place is taken, a connection from an address
// holding fewer places than another takes the place of that other address's oldest slow
// connection, so that no address, however many connections it opens, keeps the others
// out. Plain values, not thread-safe: the listener state locks it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

namespace agentd::pair_http {

// An IPv4 source address as its 32-bit value.
using SourceAddress = std::uint32_t;
using PlaceId = std::uint64_t;

enum class PlacePhase {
  reading,    // waiting for the request: may be ended to make room
  answering,  // with the submission or writing the answer: kept
  lingering,  // answered, reading what the device still sends: may be ended first
};

struct Admission {
  enum class Outcome {
    admitted,
    source_at_share,  // the address already holds its share of places
    listener_full,    // every place is taken and none can be freed for this address
  };
  Outcome outcome = Outcome::admitted;
  PlaceId place = 0;  // when admitted
  // When admitted in the place of another connection: that one, which must end now, and
  // its address. The place is no longer its own.
  std::optional<PlaceId> ended;
  SourceAddress ended_source = 0;
};

class PlaceTable {
 public:
  PlaceTable(std::size_t capacity, std::size_t share) : capacity_(capacity), share_(share) {}

  Admission admit(SourceAddress source);
  // Changes nothing for a place that is no longer held.
  void set_phase(PlaceId place, PlacePhase phase);
  void release(PlaceId place);

  bool full() const { return entries_.size() >= capacity_; }
  std::size_t size() const { return entries_.size(); }
  std::size_t capacity() const { return capacity_; }
  std::size_t share() const { return share_; }
  std::size_t held_by(SourceAddress source) const;

 private:
  struct Entry {
    PlaceId id;
    SourceAddress source;
    PlacePhase phase;
  };
  // The connection whose place a newcomer from `source` may take, if any.
  std::optional<std::size_t> place_to_free(SourceAddress source) const;
  void remove_at(std::size_t index);

  std::size_t capacity_;
  std::size_t share_;
  PlaceId next_id_ = 1;
  std::vector<Entry> entries_;  // oldest first
  std::unordered_map<SourceAddress, std::size_t> held_;
};

}  // namespace agentd::pair_http
