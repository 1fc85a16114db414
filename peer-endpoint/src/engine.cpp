// The engine: datagrams in, packets out, and the one timer of each connection.

#include <asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <bit>
#include <cstring>

#include "core.hpp"
#include "packet_batch.hpp"

namespace quorvel::peer::detail {
namespace {

// Incoming connections not yet accepted or refused, and the datagrams each keeps meanwhile.
constexpr std::size_t max_pending_incoming = 256;
constexpr std::size_t max_datagrams_per_incoming = 8;
// How many pieces of one stream a packet write may gather.
constexpr std::size_t max_vectors_per_write = 16;

rt::Clock::time_point time_point_of(ngtcp2_tstamp ts) {
  return rt::Clock::time_point(
      std::chrono::duration_cast<rt::Clock::duration>(std::chrono::nanoseconds(ts)));
}

}  // namespace

PathView::PathView(const asio::ip::udp::endpoint& local_address,
                   const asio::ip::udp::endpoint& remote_address)
    : local(local_address), remote(remote_address) {
  path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(local.data());
  path.local.addrlen = static_cast<ngtcp2_socklen>(local.size());
  path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(remote.data());
  path.remote.addrlen = static_cast<ngtcp2_socklen>(remote.size());
}

SocketAddress address_of(const ngtcp2_addr& address) {
  asio::ip::udp::endpoint endpoint;
  std::memcpy(endpoint.data(), address.addr,
              std::min<std::size_t>(address.addrlen, endpoint.capacity()));
  endpoint.resize(address.addrlen);
  return SocketAddress(endpoint);
}

SendOptions sent_from(const SocketAddress& local) {
  SendOptions options;
  if (!local.address().is_unspecified()) options.source = local.address();
  return options;
}

void ConnectionState::wake_all() {
  changed.notify_all();
  for (auto& [id, stream] : streams) stream->wake_both();
}

SocketAddress ConnectionState::current_remote() const {
  if (!conn) return SocketAddress(first_remote);
  return address_of(ngtcp2_conn_get_path(conn)->remote);
}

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
    int rv =
        ngtcp2_pkt_decode_version_cid(&vc, datagram.data.data(), datagram.data.size(), cid_length);
    if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
      if (!closed) send_version_negotiation(socket_index, datagram, vc);
      continue;
    }
    if (rv != 0) continue;
    auto it = by_cid.find(key_of(vc.dcid, vc.dcidlen));
    if (it != by_cid.end()) {
      auto c = it->second;
      if (c->socket_index != socket_index) continue;
      read_datagram(*c, datagram);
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
    if (closed) continue;
    ngtcp2_pkt_hd header{};
    if (ngtcp2_accept(&header, datagram.data.data(), datagram.data.size()) != 0) {
      // A packet of a connection this endpoint does not know: a peer's stateless reset of
      // one of ours, or a peer that still speaks to a connection that ended here (a host
      // restart), which learns of it at once instead of at its idle timeout.
      if (!take_stateless_reset(socket_index, datagram, vc))
        send_stateless_reset(socket_index, datagram, vc);
      continue;
    }
    if (accept_queue.size() >= max_pending_incoming) continue;
    std::optional<ngtcp2_cid> original_dcid;
    if (header.type == NGTCP2_PKT_INITIAL && header.token.len > 0 &&
        header.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
      original_dcid = validated_retry(datagram, header);
      if (!original_dcid) continue;
    } else if (handshakes_under_way_locked() >= transport.retry_from_handshakes) {
      if (header.type == NGTCP2_PKT_INITIAL) send_retry(socket_index, datagram, header);
      continue;
    }
    auto incoming = std::make_shared<IncomingState>();
    incoming->original_dcid = original_dcid;
    incoming->core = shared_from_this();
    incoming->socket_index = socket_index;
    incoming->remote = datagram.remote;
    incoming->local = datagram.local;
    incoming->key = key_of(header.dcid);
    incoming->datagrams.emplace_back(datagram.data.begin(), datagram.data.end());
    pending_incoming.emplace(incoming->key, incoming);
    accept_queue.push_back(incoming);
    accept_changed.notify_all();
  }
  // Stream bytes that arrived in this batch woke their reader, which runs in this thread's
  // next turns: the ACK waits for it (write_soon_locked), but for one batch at most, so that
  // a busy stream's sender is not kept waiting. Otherwise (ACKs, which may open the window
  // to a sender, and control frames) the answer goes now.
  for (auto& c : touched) {
    if (std::exchange(c->delivered, false) && !c->write_scheduled)
      write_soon_locked(*c, executor);
    else
      write_locked(*c);
  }
}

void EndpointCore::write_soon_locked(ConnectionState& c, const asio::any_io_executor& where) {
  if (c.write_scheduled || !c.is_open()) return;
  c.write_scheduled = true;
  asio::defer(where, [weak = c.weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    auto core = self->core;
    std::lock_guard lock(core->mutex);
    self->write_scheduled = false;
    core->write_locked(*self);
  });
}

void EndpointCore::read_datagram(ConnectionState& c, const ReceiveBatch::Datagram& datagram) {
  if (c.phase == Phase::closing) {
    // Answer what the peer still sends with our close again (RFC 9000 section 10.2.1),
    // at the 1st, 2nd, 4th, 8th... packet so that a chatty peer cannot make us flood.
    ++c.packets_while_closing;
    if (!c.close_packet.empty() && std::has_single_bit(c.packets_while_closing)) {
      sockets[c.socket_index]->try_send(c.close_remote, c.close_packet, c.close_packet.size(),
                                        sent_from(c.close_local));
    }
    return;
  }
  if (!c.is_open()) return;
  // The datagram's own sender: after a NAT rebinding or a move to another network the
  // peer's address changes, and ngtcp2 validates the new path and follows it. An accepted
  // connection's local side is where each datagram arrived; a dialled one keeps the bound
  // address, as the kernel chooses its source address.
  const auto& local = c.role == TlsRole::server ? datagram.local.endpoint() : c.local;
  PathView path(local, datagram.remote.endpoint());
  ngtcp2_pkt_info info{};
  int rv = ngtcp2_conn_read_pkt(c.conn, &path.path, &info, datagram.data.data(),
                                datagram.data.size(), now());
  if (rv != 0) on_ngtcp2_error_locked(c, rv);
}

void EndpointCore::credit_locked(ConnectionState& c, std::int64_t stream_id, std::uint64_t bytes) {
  if (!c.is_open() || bytes == 0) return;
  ngtcp2_conn_extend_max_stream_offset(c.conn, stream_id, bytes);
  ngtcp2_conn_extend_max_offset(c.conn, bytes);
}

bool EndpointCore::send_locked(ConnectionState& c, const SocketAddress& local,
                               const SocketAddress& remote, std::span<const std::uint8_t> data,
                               std::size_t segment) {
  auto report = sockets[c.socket_index]->try_send(remote, data, segment, sent_from(local));
  if (report.outcome != SendOutcome::would_block) return true;
  // At the front: what is left of a pending send stays ahead of the sends queued after it.
  c.tx_pending.push_front(
      PendingSend{{data.begin() + static_cast<std::ptrdiff_t>(report.bytes), data.end()},
                  segment,
                  local,
                  remote});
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
          if (cancellation.cancelled() != asio::cancellation_type::none)
            ec = asio::error::operation_aborted;
          else
            ec = co_await core->sockets[index]->wait_writable();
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
  while (!c.tx_pending.empty()) {
    auto pending = std::move(c.tx_pending.front());
    c.tx_pending.pop_front();
    if (!send_locked(c, pending.local, pending.remote, pending.bytes, pending.segment)) return;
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
  std::size_t total_packets = 0;
  // Each packet goes where ngtcp2 wrote it for (a path being validated gets its probes, the
  // old one the rest), and a batch holds one path.
  PacketBatch batch(*this, c);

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
    // Room for a full-size probe: packets themselves stay within the path's current size.
    auto n =
        ngtcp2_conn_writev_stream(c.conn, &path_storage.path, &info, batch.next(), max_udp_payload,
                                  &accepted, flags, stream_id, vectors, vector_count, ts);
    if (stream && accepted >= 0) {
      stream->sent += static_cast<std::uint64_t>(accepted);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && stream->sent == stream->queued)
        stream->fin_sent = true;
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
        stream->send_changed.notify_all();
        continue;
      }
      batch.flush();
      on_ngtcp2_error_locked(c, static_cast<int>(n));
      return;
    }
    if (n == 0) break;
    if (!batch.add(static_cast<std::size_t>(n), path_storage.path)) return;
    ++total_packets;
    if (total_packets >= max_packets) break;
  }
  if (!batch.flush()) return;
  pace_locked(c, ts);
  arm_timer(c);
}

void EndpointCore::pace_locked(ConnectionState& c, ngtcp2_tstamp ts) {
  ngtcp2_conn_stat stat{};
  ngtcp2_conn_get_conn_stat(c.conn, &stat);
  if (stat.min_rtt != UINT64_MAX) {
    ngtcp2_conn_update_pkt_tx_time(c.conn, ts);
    return;
  }
  // No round trip measured yet (a handshake, a path just taken): the pacer would spread these
  // packets over the assumed round trip, which on loopback holds the handshake's last flight
  // back for most of it. They are at most a window, which the pacer spreads over less than
  // that round trip: dated one round trip back, their pacing is over by now.
  const auto assumed = static_cast<ngtcp2_tstamp>(stat.initial_rtt);
  ngtcp2_conn_update_pkt_tx_time(c.conn, ts - std::min(ts, assumed));
}

void EndpointCore::set_deadline_locked(ConnectionState& c, ngtcp2_tstamp expiry,
                                       DeadlineChange change) {
  auto& timer = *c.timer;
  if (change == DeadlineChange::earlier_only && timer.deadline <= expiry) return;
  timer.deadline = expiry;
  timer.changed.notify_all();
}

void EndpointCore::arm_timer(ConnectionState& c) {
  ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(c.conn);
  // A write leaves the pacer's time for the next packet behind, a microsecond or two
  // ahead, and it has passed by the time the write ends: handled here, as the timer would
  // handle it, it costs no wake-up of the timer and no two moves of its wait for a write
  // that finds nothing to send. Once per write: what that handling writes waits for the
  // timer like any other expiry.
  if (expiry <= now() && !c.handling_due_expiry) {
    c.handling_due_expiry = true;
    on_expiry(c);
    c.handling_due_expiry = false;
    return;
  }
  // Every write asks again, and moving the wait costs a cancelled sleep: a wait that ends
  // no later than the new expiry stays. Ending early is harmless, as on_expiry handles
  // only what has expired and then asks again.
  if (expiry == UINT64_MAX) return;
  set_deadline_locked(c, expiry, DeadlineChange::earlier_only);
}

void EndpointCore::run_on_locked(ConnectionState& c, asio::any_io_executor executor) {
  if (c.phase == Phase::closed || c.executor == executor) return;
  c.executor = std::move(executor);
  // The old timer ends at its next turn; the endpoint's close joins it with its other
  // tasks, so that none is left parked when the runtime stops.
  c.timer_task.cancel();
  std::erase_if(tasks, [](const rt::ScopedTask& t) { return t.finished(); });
  tasks.push_back(std::move(c.timer_task));
  start_timer_locked(c);
}

void EndpointCore::start_timer_locked(ConnectionState& c) {
  // The timer sleeps on the endpoint's clock, so a test's clock drives the connection's
  // time-outs too. It holds the connection weakly: its end ends the timer.
  c.timer_task = rt::ScopedTask(
      c.executor,
      [](std::weak_ptr<ConnectionState> weak, std::shared_ptr<ConnectionTimer> timer,
         rt::Clock& clock) -> rt::Task<> {
        using namespace asio::experimental::awaitable_operators;
        co_await asio::this_coro::throw_if_cancelled(false);
        // A task may start inline, and its creator holds the endpoint lock: step aside first.
        (void)co_await asio::post(co_await asio::this_coro::executor, rt::nothrow);
        for (;;) {
          ngtcp2_tstamp deadline = UINT64_MAX;
          std::uint64_t seen = 0;
          {
            auto self = weak.lock();
            if (!self) co_return;
            std::lock_guard lock(self->core->mutex);
            if (self->phase == Phase::closed) co_return;
            seen = timer->changed.generation();
            deadline = timer->deadline;
          }
          bool reached = false;
          if (deadline == UINT64_MAX) {
            (void)co_await timer->changed.wait_changed(seen);
          } else {
            auto woken = co_await (clock.sleep_until(time_point_of(deadline)) ||
                                   timer->changed.wait_changed(seen));
            reached = woken.index() == 0;
          }
          if (co_await rt::cancelled()) co_return;
          if (!reached) continue;  // a new deadline
          auto self = weak.lock();
          if (!self) co_return;
          auto core = self->core;
          std::lock_guard lock(core->mutex);
          if (timer->deadline != deadline) continue;  // moved while the sleep ended
          timer->deadline = UINT64_MAX;
          core->on_expiry(*self);
        }
      }(c.weak_from_this(), c.timer, clock),
      "peer connection timer");
}

void EndpointCore::on_expiry(ConnectionState& c) {
  if (c.phase == Phase::closing || c.phase == Phase::draining) {
    finish_close_locked(c);
    return;
  }
  if (!c.is_open()) return;
  const ngtcp2_tstamp ts = now();
  // A wait kept from an earlier expiry (an ACK delay that a later write already served)
  // ends before anything is due: wait on for the real one instead of a write that finds
  // nothing to send.
  if (const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(c.conn); expiry > ts) {
    if (expiry != UINT64_MAX) set_deadline_locked(c, expiry, DeadlineChange::replace);
    return;
  }
  int rv = ngtcp2_conn_handle_expiry(c.conn, ts);
  if (rv != 0) {
    on_ngtcp2_error_locked(c, rv);
    return;
  }
  write_locked(c);
}

}  // namespace quorvel::peer::detail
