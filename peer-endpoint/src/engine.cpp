// The engine: datagrams in, packets out, and the one timer of each connection.

#include <algorithm>
#include <cstring>

#include "core.hpp"

namespace quorvel::peer::detail {
namespace {

// Incoming connections not yet accepted or refused, and the datagrams each keeps meanwhile.
constexpr std::size_t max_pending_incoming = 256;
constexpr std::size_t max_datagrams_per_incoming = 8;
// How many pieces of one stream a packet write may gather.
constexpr std::size_t max_vectors_per_write = 16;

}  // namespace

void EndpointCore::start_receivers() {
  for (std::size_t i = 0; i < sockets.size(); ++i) {
    auto self = shared_from_this();
    tasks.emplace_back(
        executor,
        [](std::shared_ptr<EndpointCore> core, std::size_t index) -> rt::Task<> {
          // Cancellation ends the loop at its next turn instead of throwing from a wait.
          co_await asio::this_coro::throw_if_cancelled(false);
          auto cancellation = co_await asio::this_coro::cancellation_state;
          ReceiveBatch batch;
          UdpSocket& socket = *core->sockets[index];
          for (;;) {
            if (cancellation.cancelled() != asio::cancellation_type::none) co_return;
            auto ec = co_await socket.receive(batch);
            if (ec) co_return;
            std::lock_guard lock(core->mutex);
            core->on_batch(index, batch);
          }
        }(self, i),
        "peer endpoint receive");
  }
}

void EndpointCore::on_batch(std::size_t socket_index, const ReceiveBatch& batch) {
  std::vector<std::shared_ptr<ConnectionState>> touched;
  for (const auto& datagram : batch.datagrams) {
    ngtcp2_version_cid vc{};
    int rv = ngtcp2_pkt_decode_version_cid(&vc, datagram.data.data(), datagram.data.size(), cid_length);
    if (rv != 0) continue;
    auto it = by_cid.find(key_of(vc.dcid, vc.dcidlen));
    if (it != by_cid.end()) {
      auto c = it->second;
      if (c->socket_index != socket_index) continue;
      read_datagram(*c, datagram.data);
      if (std::ranges::find(touched, c) == touched.end()) touched.push_back(c);
      continue;
    }
    auto pending = pending_incoming.find(key_of(vc.dcid, vc.dcidlen));
    if (pending != pending_incoming.end()) {
      if (pending->second->datagrams.size() < max_datagrams_per_incoming) {
        pending->second->datagrams.emplace_back(datagram.data.begin(), datagram.data.end());
      }
      continue;
    }
    if (closed || accept_queue.size() >= max_pending_incoming) continue;
    ngtcp2_pkt_hd header{};
    if (ngtcp2_accept(&header, datagram.data.data(), datagram.data.size()) != 0) continue;
    auto incoming = std::make_shared<IncomingState>();
    incoming->core = shared_from_this();
    incoming->socket_index = socket_index;
    incoming->remote = datagram.remote;
    incoming->key = key_of(header.dcid);
    incoming->datagrams.emplace_back(datagram.data.begin(), datagram.data.end());
    pending_incoming.emplace(incoming->key, incoming);
    accept_queue.push_back(incoming);
    accept_changed.notify_all();
  }
  for (auto& c : touched) write_locked(*c);
}

void EndpointCore::read_datagram(ConnectionState& c, std::span<const std::uint8_t> data) {
  if (c.phase == Phase::closing) {
    // Answer anything the peer still sends with our close, as a closing endpoint must.
    return;
  }
  if (!c.is_open()) return;
  auto path = c.path();
  ngtcp2_pkt_info info{};
  int rv = ngtcp2_conn_read_pkt(c.conn, &path, &info, data.data(), data.size(), now());
  if (rv != 0) on_ngtcp2_error_locked(c, rv);
}

void EndpointCore::credit_locked(ConnectionState& c, std::int64_t stream_id, std::uint64_t bytes) {
  if (!c.is_open() || bytes == 0) return;
  ngtcp2_conn_extend_max_stream_offset(c.conn, stream_id, bytes);
  ngtcp2_conn_extend_max_offset(c.conn, bytes);
}

bool EndpointCore::send_locked(ConnectionState& c, std::span<const std::uint8_t> data, std::size_t segment) {
  auto report = sockets[c.socket_index]->try_send(SocketAddress(c.remote), data, segment);
  if (report.outcome != SendOutcome::would_block) return true;
  c.tx_pending.assign(data.begin() + static_cast<std::ptrdiff_t>(report.bytes), data.end());
  c.tx_pending_segment = segment;
  blocked[c.socket_index].push_back(c.weak_from_this());
  start_writer_locked(c.socket_index);
  return false;
}

void EndpointCore::start_writer_locked(std::size_t socket_index) {
  if (writer_running[socket_index] || closed) return;
  writer_running[socket_index] = true;
  // Finished writers stay in the list until the endpoint closes; drop them now.
  std::erase_if(tasks, [](const rt::ScopedTask& t) { return t.finished(); });
  tasks.emplace_back(
      executor,
      [](std::shared_ptr<EndpointCore> core, std::size_t index) -> rt::Task<> {
        co_await asio::this_coro::throw_if_cancelled(false);
        auto cancellation = co_await asio::this_coro::cancellation_state;
        for (;;) {
          std::error_code ec;
          if (cancellation.cancelled() != asio::cancellation_type::none) ec = asio::error::operation_aborted;
          else ec = co_await core->sockets[index]->wait_writable();
          std::lock_guard lock(core->mutex);
          auto waiting = std::move(core->blocked[index]);
          core->blocked[index].clear();
          if (ec || core->closed) {
            core->writer_running[index] = false;
            co_return;
          }
          for (auto& weak : waiting) {
            if (auto c = weak.lock()) core->write_locked(*c);
          }
          if (core->blocked[index].empty()) {
            core->writer_running[index] = false;
            co_return;
          }
        }
      }(shared_from_this(), socket_index),
      "peer endpoint writer");
}

void EndpointCore::write_locked(ConnectionState& c) {
  if (!c.is_open() || !c.conn) return;
  if (!c.tx_pending.empty()) {
    auto pending = std::move(c.tx_pending);
    c.tx_pending.clear();
    if (!send_locked(c, pending, c.tx_pending_segment)) return;
  }

  ngtcp2_tstamp ts = now();
  std::size_t max_payload = ngtcp2_conn_get_path_max_tx_udp_payload_size(c.conn);
  std::size_t quantum = ngtcp2_conn_get_send_quantum(c.conn);
  std::size_t max_packets = std::clamp<std::size_t>(quantum / max_payload, 1, max_batch_packets);

  std::vector<StreamState*> sendable;
  for (auto& [id, stream] : c.streams) {
    if (stream->wants_send()) sendable.push_back(stream.get());
  }
  std::size_t next_stream = 0;
  std::size_t used = 0;
  std::size_t segment = 0;
  std::size_t count = 0;
  std::size_t total_packets = 0;
  auto flush = [&]() -> bool {
    bool ok = used == 0 || send_locked(c, std::span(tx_buffer.data(), used), segment);
    used = 0;
    count = 0;
    return ok;
  };

  for (;;) {
    StreamState* stream = nullptr;
    while (next_stream < sendable.size() && !sendable[next_stream]->wants_send()) ++next_stream;
    if (next_stream < sendable.size()) stream = sendable[next_stream];

    ngtcp2_vec vectors[max_vectors_per_write];
    std::size_t vector_count = 0;
    std::int64_t stream_id = -1;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (stream) {
      bool all = false;
      stream_id = stream->id;
      vector_count = stream->unsent_vectors(vectors, max_vectors_per_write, all);
      if (stream->fin_queued && all) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize accepted = -1;
    ngtcp2_path_storage path_storage;
    ngtcp2_path_storage_zero(&path_storage);
    ngtcp2_pkt_info info{};
    auto n = ngtcp2_conn_writev_stream(c.conn, &path_storage.path, &info, tx_buffer.data() + used, max_payload,
                                       &accepted, flags, stream_id, vectors, vector_count, ts);
    if (stream && accepted >= 0) {
      stream->sent += static_cast<std::uint64_t>(accepted);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && stream->sent == stream->queued) stream->fin_sent = true;
    }
    if (n < 0) {
      if (n == NGTCP2_ERR_WRITE_MORE) continue;
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        stream->data_blocked = true;
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        // Shut without our reset: the peer asked us to stop (ngtcp2 answers STOP_SENDING itself).
        if (!stream->send_reset && !stream->send_stopped) stream->send_stopped = 0;
        stream->send_reset = true;
        c.changed.notify_all();
        continue;
      }
      flush();
      on_ngtcp2_error_locked(c, static_cast<int>(n));
      return;
    }
    if (n == 0) break;
    auto size = static_cast<std::size_t>(n);
    if (count > 0 && size > segment) {
      // A longer packet cannot join a batch of shorter segments: send the batch first.
      std::vector<std::uint8_t> packet(tx_buffer.begin() + static_cast<std::ptrdiff_t>(used),
                                       tx_buffer.begin() + static_cast<std::ptrdiff_t>(used + size));
      if (!flush()) return;
      std::memcpy(tx_buffer.data(), packet.data(), size);
    }
    if (count == 0) segment = size;
    used += size;
    ++count;
    ++total_packets;
    if (size < segment || count == max_batch_packets) {
      if (!flush()) return;
    }
    if (total_packets >= max_packets) break;
  }
  if (!flush()) return;
  ngtcp2_conn_update_pkt_tx_time(c.conn, ts);
  arm_timer(c);
}

void EndpointCore::arm_timer(ConnectionState& c) {
  // Every write asks again, and re-arming costs a cancelled wait and a kernel timer
  // update: a wait that ends no later than the new expiry stays. Ending early is
  // harmless, as on_expiry handles only what has expired and then asks again.
  ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(c.conn);
  if (expiry == UINT64_MAX || c.armed_expiry <= expiry) return;
  ngtcp2_tstamp ts = now();
  auto delay = std::chrono::nanoseconds(expiry > ts ? expiry - ts : 0);
  c.armed_expiry = expiry;
  c.timer.expires_after(delay);
  c.timer.async_wait([weak = c.weak_from_this()](std::error_code ec) {
    if (ec) return;
    auto self = weak.lock();
    if (!self) return;
    auto core = self->core;
    std::lock_guard lock(core->mutex);
    self->armed_expiry = UINT64_MAX;
    core->on_expiry(*self);
  });
}

void EndpointCore::on_expiry(ConnectionState& c) {
  if (c.phase == Phase::closing || c.phase == Phase::draining) {
    finish_close_locked(c);
    return;
  }
  if (!c.is_open()) return;
  int rv = ngtcp2_conn_handle_expiry(c.conn, now());
  if (rv != 0) {
    on_ngtcp2_error_locked(c, rv);
    return;
  }
  write_locked(c);
}

}  // namespace quorvel::peer::detail
