// The endpoint's UdpSocket over veyra::udp's rebinding socket: batches, sends split to the
// segment limit, and the paced waits of a socket whose rebind failed.

#include <asio/ip/udp.hpp>

#include <algorithm>
#include <mutex>

#include "quorvel/peer/udp_socket.hpp"
#include "veyra/udp/udp_socket.hpp"

namespace quorvel::peer {
namespace {

constexpr std::size_t receive_buffer_bytes = 65536;

// Gives the batch `count` receive buffers (at most the batch limit). Buffers are added
// only as receives fill every one there is: an idle endpoint keeps one per socket instead
// of the 2 MiB a full batch takes, and a busy one reaches the limit within a few reads.
void grow(ReceiveBatch& batch, std::size_t count) {
  count = std::min(count, udp_io::max_receive_batch);
  while (batch.storage.size() < count) batch.storage.emplace_back(receive_buffer_bytes);
  batch.meta.resize(batch.storage.size());
}

void prepare(ReceiveBatch& batch) {
  batch.datagrams.clear();
  if (batch.storage.empty()) grow(batch, 1);
}

// Cuts each filled entry into its datagrams.
void split(ReceiveBatch& batch, std::size_t filled, const SocketAddress& bound) {
  for (std::size_t i = 0; i < filled; ++i) {
    const auto& meta = batch.meta[i];
    SocketAddress remote(meta.addr);
    SocketAddress local = meta.dst_ip ? SocketAddress(*meta.dst_ip, bound.port()) : bound;
    auto ecn = meta.ecn.value_or(udp_io::Ecn::not_ect);
    std::span<const std::uint8_t> all(batch.storage[i].data(), meta.len);
    std::size_t stride = meta.stride ? meta.stride : meta.len;
    for (std::size_t offset = 0; offset < all.size(); offset += stride) {
      batch.datagrams.push_back(
          {remote, local, all.subspan(offset, std::min(stride, all.size() - offset)), ecn});
    }
  }
}

std::error_code code_of(const veyra::udp::IoError& error) {
  if (error.code) return error.code;
  if (error.kind == veyra::udp::ErrorKind::cancelled) return asio::error::operation_aborted;
  return std::make_error_code(std::errc::broken_pipe);
}

class RebindingUdpSocket final : public UdpSocket {
 public:
  RebindingUdpSocket(std::shared_ptr<veyra::udp::UdpSocket> socket, SocketAddress local)
      : socket_(std::move(socket)), local_(local) {}
  ~RebindingUdpSocket() override { socket_->shut_down(); }

  SocketAddress local_address() const override {
    std::lock_guard lock(mutex_);
    return local_;
  }

  rt::Task<std::error_code> receive(ReceiveBatch& batch) override {
    prepare(batch);
    std::vector<std::span<std::uint8_t>> buffers(batch.storage.begin(), batch.storage.end());
    for (;;) {
      if (closed_) co_return asio::error::bad_descriptor;
      auto filled = co_await socket_->recv_quic(buffers, batch.meta);
      if (filled) {
        split(batch, *filled, local_address());
        // Growing moves the buffer vectors, not their bytes: the datagrams' views stay valid.
        if (*filled == buffers.size()) grow(batch, buffers.size() * 2);
        co_return std::error_code{};
      }
      if (closed_) co_return asio::error::bad_descriptor;
      if (filled.error().kind == veyra::udp::ErrorKind::cancelled)
        co_return asio::error::operation_aborted;
      if (!socket_->is_broken()) co_return code_of(filled.error());
      // The rebind failed (the address may be gone for now): wait until the socket's next
      // attempt is due, or someone else's ended.
      if (co_await socket_->retry_due() || co_await rt::cancelled())
        co_return asio::error::operation_aborted;
    }
  }

  SendReport try_send(const SocketAddress& remote, std::span<const std::uint8_t> data,
                      std::size_t segment_size, const SendOptions& options) override {
    if (closed_) return {SendOutcome::failed, 0};
    std::size_t offset = 0;
    while (offset < data.size()) {
      std::size_t remaining = data.size() - offset;
      std::size_t limit = socket_->max_gso_segments();
      std::size_t length = std::min(remaining, segment_size * limit);
      udp_io::Transmit transmit{remote.endpoint(), options.ecn, data.subspan(offset, length),
                                segment_size, options.source};
      auto sent = socket_->try_send(transmit);
      if (sent && !*sent) return {SendOutcome::would_block, offset};
      // A device that cannot segment lowered the limit: send the same bytes again in smaller
      // batches.
      if (!sent && sent.error().code == std::errc::io_error && socket_->max_gso_segments() < limit)
        continue;
      // A datagram the kernel refuses (no route, message too large, no socket while the
      // address is gone) is lost like any other datagram: the QUIC core retransmits or
      // gives up on its own.
      offset += length;
    }
    return {SendOutcome::sent, data.size()};
  }

  rt::Task<std::error_code> wait_writable() override {
    if (closed_) co_return asio::error::bad_descriptor;
    auto ready = co_await socket_->writable();
    if (ready) co_return std::error_code{};
    if (ready.error().kind == veyra::udp::ErrorKind::cancelled)
      co_return asio::error::operation_aborted;
    if (closed_ || !socket_->is_broken()) co_return code_of(ready.error());
    // As for receives: once the next attempt is due, the sender tries again.
    if (co_await socket_->retry_due()) co_return asio::error::operation_aborted;
    co_return std::error_code{};
  }

  std::error_code rebind() override {
    if (closed_) return asio::error::bad_descriptor;
    auto rebound = socket_->rebind();
    if (!rebound) return code_of(rebound.error());
    if (auto local = socket_->local_addr()) {
      std::lock_guard lock(mutex_);
      local_ = SocketAddress(*local);
    }
    return {};
  }

  void close() override {
    closed_ = true;
    socket_->shut_down();
  }

 private:
  std::shared_ptr<veyra::udp::UdpSocket> socket_;
  mutable std::mutex mutex_;
  SocketAddress local_;  // under mutex_
  std::atomic<bool> closed_{false};
};

}  // namespace

Result<std::unique_ptr<UdpSocket>> bind_udp_socket(asio::any_io_executor executor,
                                                   const SocketAddress& address, rt::Clock& clock) {
  veyra::udp::UdpSocket::Options options;
  options.clock = &clock;
  auto socket = veyra::udp::UdpSocket::bind(executor, address.endpoint(), options);
  if (!socket) return std::unexpected(EndpointError::bind_failed());
  auto local = (*socket)->local_addr();
  if (!local) return std::unexpected(EndpointError::bind_failed());
  return std::make_unique<RebindingUdpSocket>(std::move(*socket), SocketAddress(*local));
}

}  // namespace quorvel::peer
