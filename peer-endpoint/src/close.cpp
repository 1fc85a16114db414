// The close state machine: a local or peer close, the closing and draining periods, and
// what ngtcp2's failures mean for a connection.

#include <algorithm>

#include "core.hpp"
#include "relay_transport.hpp"

namespace quorvel::peer::detail {
namespace {

// Closing and draining last this many probe timeouts.
constexpr std::uint64_t close_period_ptos = 3;
// A TLS alert travels as a QUIC transport error of this base plus the alert.
constexpr std::uint64_t crypto_error_base = 0x100;
constexpr std::uint64_t no_application_protocol_alert = 120;

}  // namespace

ConnectionClose close_from(const ngtcp2_connection_close_error& error,
                           ConnectionClose::Origin origin) {
  ConnectionClose close{origin, ConnectionClose::Kind::transport, error.error_code, {}};
  if (error.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
    close.kind = ConnectionClose::Kind::application;
  } else if (error.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE) {
    close.kind = ConnectionClose::Kind::idle_timeout;
  }
  if (error.reason && error.reasonlen) {
    close.reason.assign(reinterpret_cast<const char*>(error.reason), error.reasonlen);
  }
  return close;
}

ConnectionLease::~ConnectionLease() {
  if (!state) return;
  auto core = state->core;
  std::lock_guard lock(core->mutex);
  core->close_application_locked(*state, 0, "");
}

EndpointError handshake_error(const ConnectionState& c) {
  if (c.failure) return *c.failure;
  if (c.close) {
    if (c.close->kind == ConnectionClose::Kind::endpoint_closed)
      return EndpointError::endpoint_closed();
    if (c.close->kind == ConnectionClose::Kind::transport) {
      if (c.close->code == crypto_error_base + no_application_protocol_alert) {
        return EndpointError::protocol_mismatch();
      }
      if (c.close->origin == ConnectionClose::Origin::peer && c.close->code == refused_code) {
        return EndpointError::connection_refused();
      }
    }
    if (c.close->kind == ConnectionClose::Kind::application && c.confirmed) {
      return EndpointError::connection_closed();
    }
  }
  return EndpointError::handshake_failed();
}

void EndpointCore::on_ngtcp2_error_locked(ConnectionState& c, int liberr) {
  switch (liberr) {
    case NGTCP2_ERR_DRAINING:  // the peer closed: wait out its close quietly
      enter_draining_locked(c);
      return;
    case NGTCP2_ERR_DROP_CONN:  // nothing is to be sent: go at once
      if (!c.close)
        c.close = ConnectionClose{
            ConnectionClose::Origin::local, ConnectionClose::Kind::transport, 0, {}};
      finish_close_locked(c);
      return;
    case NGTCP2_ERR_IDLE_CLOSE:  // nothing heard for the idle timeout: go without a word
      if (!c.close)
        c.close = ConnectionClose{
            ConnectionClose::Origin::local, ConnectionClose::Kind::idle_timeout, 0, {}};
      finish_close_locked(c);
      return;
    case NGTCP2_ERR_CRYPTO: {  // the TLS stack failed: tell the peer its alert
      ngtcp2_connection_close_error error{};
      ngtcp2_connection_close_error_set_transport_error_tls_alert(
          &error, ngtcp2_conn_get_tls_alert(c.conn), nullptr, 0);
      close_locked(c, close_from(error, ConnectionClose::Origin::local), error);
      return;
    }
    default: {  // anything else ends the connection with the transport error it maps to
      ngtcp2_connection_close_error error{};
      ngtcp2_connection_close_error_set_transport_error_liberr(&error, liberr, nullptr, 0);
      close_locked(c, close_from(error, ConnectionClose::Origin::local), error);
      return;
    }
  }
}

void EndpointCore::close_application_locked(ConnectionState& c, std::uint64_t code,
                                            std::string_view reason) {
  ngtcp2_connection_close_error error{};
  ngtcp2_connection_close_error_set_application_error(
      &error, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  close_locked(c,
               ConnectionClose{ConnectionClose::Origin::local, ConnectionClose::Kind::application,
                               code, std::string(reason)},
               error);
}

void EndpointCore::close_locked(ConnectionState& c, ConnectionClose reason,
                                const ngtcp2_connection_close_error& error) {
  if (c.close || !c.is_open()) return;
  c.close = std::move(reason);
  c.wake_all();
  if (!c.conn) {
    finish_close_locked(c);
    return;
  }
  std::array<std::uint8_t, NGTCP2_MAX_UDP_PAYLOAD_SIZE> packet{};
  ngtcp2_path_storage path_storage;
  ngtcp2_path_storage_zero(&path_storage);
  ngtcp2_pkt_info info{};
  auto n = ngtcp2_conn_write_connection_close(c.conn, &path_storage.path, &info, packet.data(),
                                              packet.size(), &error, now());
  if (n <= 0) {
    finish_close_locked(c);
    return;
  }
  // Kept for the closing period, which answers the peer's packets with it again.
  c.close_packet.assign(packet.begin(), packet.begin() + n);
  c.close_remote = address_of(path_storage.path.remote);
  c.close_local = address_of(path_storage.path.local);
  sockets[c.socket_index]->try_send(c.close_remote, c.close_packet, c.close_packet.size(),
                                    sent_from(c.close_local));
  if (closed) {
    finish_close_locked(c);
    return;
  }
  c.phase = Phase::closing;
  arm_close_timer_locked(c);
}

void EndpointCore::enter_draining_locked(ConnectionState& c) {
  if (!c.close && c.reset_by_peer) {
    c.close = ConnectionClose{
        ConnectionClose::Origin::peer, ConnectionClose::Kind::stateless_reset, 0, {}};
  } else if (!c.close) {
    ngtcp2_connection_close_error error{};
    ngtcp2_conn_get_connection_close_error(c.conn, &error);
    c.close = close_from(error, ConnectionClose::Origin::peer);
  }
  c.phase = Phase::draining;
  c.wake_all();
  arm_close_timer_locked(c);
}

void EndpointCore::arm_close_timer_locked(ConnectionState& c) {
  // Closing and draining both last three probe timeouts (RFC 9000 section 10.2); the
  // engine's own wait is replaced, and writes no longer move it.
  set_deadline_locked(c, now() + close_period_ptos * ngtcp2_conn_get_pto(c.conn),
                      DeadlineChange::replace);
}

void EndpointCore::finish_close_locked(ConnectionState& c) {
  if (c.phase == Phase::closed) return;
  c.phase = Phase::closed;
  c.timer_task.cancel();
  c.tx_pending.clear();
  c.close_packet.clear();
  auto keep = c.shared_from_this();  // erasing the map entries may drop the last owner
  for (const auto& cid : c.cids) by_cid.erase(cid);
  c.cids.clear();
  c.wake_all();
}

void EndpointCore::close_all_locked(std::uint64_t code, std::string_view reason) {
  std::vector<std::shared_ptr<ConnectionState>> all;
  for (auto& [cid, c] : by_cid) {
    if (std::ranges::find(all, c) == all.end()) all.push_back(c);
  }
  for (auto& c : all) {
    ngtcp2_connection_close_error error{};
    ngtcp2_connection_close_error_set_application_error(
        &error, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
    close_locked(*c,
                 ConnectionClose{ConnectionClose::Origin::local,
                                 ConnectionClose::Kind::endpoint_closed, code, std::string(reason)},
                 error);
    finish_close_locked(*c);
    // Cancelled above, but its end is still to come on the executor: the endpoint's close
    // joins it with its other tasks, so that none is left parked when the runtime stops.
    tasks.push_back(std::move(c->timer_task));
  }
  for (auto& incoming : accept_queue) {
    incoming->decided = true;
    incoming->datagrams.clear();
  }
  accept_queue.clear();
  pending_incoming.clear();
  accept_changed.notify_all();
}

void EndpointCore::lose_relay_locked(const std::string& url) {
  lose_relayed_locked([&](const RelayRoute& route) { return route.url == url; },
                      EndpointError::relay_connection_lost());
}

void EndpointCore::lose_relay_peer_locked(const std::string& url, const PublicKey& peer) {
  lose_relayed_locked(
      [&](const RelayRoute& route) { return route.url == url && route.peer == peer; },
      EndpointError::relay_peer_absent());
}

void EndpointCore::lose_relayed_locked(std::function<bool(const RelayRoute&)> lost_route,
                                       EndpointError error) {
  // Only the path in use counts: a connection that moved to a direct path carries on.
  auto through = [&](std::size_t socket_index, const SocketAddress& remote) {
    if (socket_index != relay_socket) return false;
    auto route = relay_transport->route_of(remote);
    return route && lost_route(*route);
  };
  std::vector<std::shared_ptr<ConnectionState>> lost;
  for (auto& [cid, c] : by_cid) {
    if (through(c->socket_index, c->current_remote()) && std::ranges::find(lost, c) == lost.end())
      lost.push_back(c);
  }
  for (auto& c : lost) {
    if (!c->close) {
      c->failure = error;
      c->close = ConnectionClose{ConnectionClose::Origin::local, ConnectionClose::Kind::transport,
                                 0, c->failure->message};
    }
    finish_close_locked(*c);
  }
  std::erase_if(accept_queue, [&](const auto& incoming) {
    return through(incoming->socket_index, incoming->remote);
  });
  std::erase_if(pending_incoming, [&](const auto& entry) {
    auto& incoming = *entry.second;
    if (!through(incoming.socket_index, incoming.remote)) return false;
    // One the application holds already: its accept() now fails.
    incoming.decided = true;
    incoming.datagrams.clear();
    return true;
  });
}

}  // namespace quorvel::peer::detail
