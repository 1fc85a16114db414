#pragma once
// One stream's bytes in both directions, as the engine and the stream handles share them
// under the endpoint lock.

#include <ngtcp2/ngtcp2.h>

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "quorvel/rt/wait_list.hpp"
#include "received_bytes.hpp"

namespace quorvel::peer::detail {

// How much credit reads that leave bytes behind give back before one of them writes the
// packets that announce it (a read that empties the stream always writes).
inline constexpr std::uint64_t credit_write_bytes = 64 * 1024;

struct StreamState {
  explicit StreamState(std::int64_t stream_id) : id(stream_id) {}
  std::int64_t id;
  // Each side's changes wake only that side's waiters: the reader on bytes, the end or a
  // reset arriving; the writer on bytes acknowledged, a reset or stop. Both on the stream's
  // or the connection's end. Waiters of one stream are not woken by another stream's
  // traffic, and a reader parked on a quiet stream is not woken by every acknowledgement
  // of what the stream sends.
  rt::Notify recv_changed;
  rt::Notify send_changed;
  void wake_both() {
    recv_changed.notify_all();
    send_changed.notify_all();
  }

  // Receiving: bytes in order that the application has not read yet.
  ReceivedBytes received;
  bool recv_fin = false;
  std::optional<std::uint64_t> recv_reset;
  bool recv_stopped = false;
  std::uint64_t credit_unwritten = 0;  // given back since the last packet write a read ran

  // Sending. The QUIC core keeps pointers into `chunks` until the bytes are acknowledged,
  // so a chunk never grows past the capacity it was created with.
  struct Chunk {
    std::uint64_t offset;
    std::vector<std::uint8_t> bytes;
  };
  std::deque<Chunk> chunks;
  std::uint64_t queued = 0;
  std::uint64_t sent = 0;
  std::uint64_t acked = 0;
  bool fin_queued = false;
  bool fin_sent = false;
  bool data_blocked = false;
  std::optional<std::uint64_t> send_stopped;
  bool send_reset = false;
  bool closed = false;

  bool wants_send() const {
    return !send_reset && !send_stopped && !closed && !data_blocked &&
           (sent < queued || (fin_queued && !fin_sent));
  }
  void append(std::span<const std::uint8_t> data);
  // Points `out` at the bytes not yet sent, at most `max` vectors; `all_unsent` tells
  // whether they cover everything queued.
  std::size_t unsent_vectors(ngtcp2_vec* out, std::size_t max, bool& all_unsent) const;
  void on_acked(std::uint64_t end);
};

}  // namespace quorvel::peer::detail
