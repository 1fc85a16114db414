#pragma once
// Single-threaded reactors for work that should stay on one thread. A device's output
// passes from the pipe drain through its I/O session and stream task into the QUIC engine:
// on one multi-threaded context each of those hand-offs may wake another thread, and on a
// reactor of its own it is the next handler of the same thread. Work placed under one key
// (a device) shares a reactor while any placement for the key lives; a new key goes to the
// reactor with the fewest keys, so different devices spread over every thread.

#include <asio.hpp>

#include <chrono>
#include <memory>
#include <string>

namespace quorvel::rt {

class Reactors;

// Where the work of one key runs; the key keeps its reactor while a placement for it lives.
// Copies share the placement. An empty one has no executor.
class Placement {
 public:
  Placement() = default;
  // A placement outside any set of reactors: a strand of `executor`, so that the work
  // placed there takes turns as it would on a reactor's one thread, even when `executor`
  // is a pool of several.
  explicit Placement(asio::any_io_executor executor);

  const asio::any_io_executor& executor() const;
  explicit operator bool() const { return entry_ != nullptr; }

 private:
  friend class Reactors;
  struct Entry;
  explicit Placement(std::shared_ptr<Entry> entry) : entry_(std::move(entry)) {}
  std::shared_ptr<Entry> entry_;
};

class Reactors {
 public:
  // `threads` reactors, each an io_context run by a thread of its own; with none, every
  // placement runs on a strand of `fallback` of its own.
  Reactors(unsigned threads, asio::any_io_executor fallback);
  // Stops every reactor and joins its thread: placed tasks must have ended before, and it
  // must not run on one of the reactors' own threads (a thread cannot join itself).
  ~Reactors();
  Reactors(const Reactors&) = delete;
  Reactors& operator=(const Reactors&) = delete;

  // The placement of `key`: the reactor its live placements use, else the least used one.
  // Any thread.
  Placement place(const std::string& key);
  unsigned size() const;

  // Lets the reactors run out of work (none is held open any more) and blocks until every
  // reactor thread has returned from its run; false when one still runs at `deadline`.
  // Not on a reactor thread.
  bool drain_until(std::chrono::steady_clock::time_point deadline);
  // Stops the reactors and joins their threads. Not on a reactor thread.
  void stop();

 private:
  friend class Placement;
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace quorvel::rt
