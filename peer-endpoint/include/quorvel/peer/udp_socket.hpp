#pragma once
// The datagram transport under the endpoint: a socket that rebinds itself to its address
// and port when the kernel destroys it. Sends never wait: a full send buffer (or a rebind
// under way) is reported as would_block and the caller waits for writability before
// trying again.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "quorvel/peer/error.hpp"
#include "quorvel/peer/socket_address.hpp"
#include "quorvel/rt/clock.hpp"
#include "quorvel/rt/task.hpp"
#include "quorvel/udp_io/udp_state.hpp"

namespace quorvel::peer {

// Datagrams received in one wake-up. Views point into the batch's own storage and stay
// valid until the next receive into the same batch.
struct ReceiveBatch {
  struct Datagram {
    SocketAddress remote;
    // The address it was sent to: its destination IP with the socket's port (the bound
    // address when the kernel did not say).
    SocketAddress local;
    std::span<const std::uint8_t> data;
    udp_io::Ecn ecn = udp_io::Ecn::not_ect;
  };
  std::vector<Datagram> datagrams;
  std::vector<std::vector<std::uint8_t>> storage;
  std::vector<udp_io::RecvMeta> meta;
};

// How a datagram goes out beyond its destination: the source IP to send from (the
// kernel's choice when empty) and its ECN codepoint.
struct SendOptions {
  std::optional<asio::ip::address> source;
  udp_io::Ecn ecn = udp_io::Ecn::not_ect;
};

enum class SendOutcome { sent, would_block, failed };
struct SendReport {
  SendOutcome outcome;
  std::size_t bytes;  // how much of the data left, in whole datagrams
};

class UdpSocket {
 public:
  virtual ~UdpSocket() = default;
  virtual SocketAddress local_address() const = 0;
  // Waits until datagrams arrive and reads what is there. An error when the socket
  // failed or was closed; operation_aborted when the wait was cancelled.
  virtual rt::Task<std::error_code> receive(ReceiveBatch& batch) = 0;
  // Sends `data` to `remote` as datagrams of `segment_size` bytes (the last may be shorter),
  // in one system call where the kernel can split them itself. A datagram the kernel
  // refuses outright counts as sent (lost on the way, as datagrams may be).
  virtual SendReport try_send(const SocketAddress& remote, std::span<const std::uint8_t> data,
                              std::size_t segment_size, const SendOptions& options) = 0;
  SendReport try_send(const SocketAddress& remote, std::span<const std::uint8_t> data,
                      std::size_t segment_size) {
    return try_send(remote, data, segment_size, SendOptions{});
  }
  // Completes when a send may succeed again (or the wait was cancelled).
  virtual rt::Task<std::error_code> wait_writable() = 0;
  // Closes the system socket and binds a fresh one to the same address and port (after a
  // major network change). Connections on it carry on. On failure the socket stays
  // broken: its next operation tries again, and waits park until an attempt succeeds.
  virtual std::error_code rebind() = 0;
  virtual void close() = 0;
};

// A rebinding UDP socket bound to `address` (IPv6 sockets are IPv6-only), non-blocking,
// close-on-exec, with large kernel buffers (as large as the kernel grants), GSO/GRO where
// the kernel offers them, ECN and destination addresses reported on every datagram. After
// a failed rebind the next is tried a second later on `clock` (the endpoint's), which must
// outlive the socket.
Result<std::unique_ptr<UdpSocket>> bind_udp_socket(asio::any_io_executor executor,
                                                   const SocketAddress& address, rt::Clock& clock);

}  // namespace quorvel::peer
