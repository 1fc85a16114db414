/*
 * Implements UdpSocket on Linux with batched, non-blocking sends and receives. bind_udp_socket()
 * prepares a raw descriptor, then hands it to an asio socket inside LinuxUdpSocket. receive()
 * reads first and waits only when nothing is queued, then split() cuts the filled buffers into
 * datagrams. try_send() never waits: when it reports would_block, the caller can await
 * wait_writable() and resume from the returned offset.
 */
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <asio/ip/udp.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include <cstring>
#include <optional>

#include "quorvel/peer/udp_socket.hpp"
#include "quorvel/sys/socket.hpp"

namespace quorvel::peer {
namespace {

constexpr int kernel_buffer_bytes = 0x700000;
// The UDP length field is 16 bits wide, so one buffer holds the largest datagram.
constexpr std::size_t receive_buffer_bytes = 65536;

bool would_block(const std::error_code& ec) {
  return ec == std::errc::resource_unavailable_try_again || ec == std::errc::no_buffer_space;
}

// ICMP errors reported on the socket concern one peer only.
bool concerns_one_peer(const std::error_code& ec) {
  return ec == std::errc::connection_refused || ec == std::errc::host_unreachable ||
         ec == std::errc::network_unreachable;
}

// Allocates only on the first use of a batch; later calls reuse its buffers, so the caller gains
// by passing the same batch again.
void prepare(ReceiveBatch& batch) {
  batch.datagrams.clear();
  if (batch.storage.size() < udp_io::max_receive_batch) {
    batch.storage.resize(udp_io::max_receive_batch);
    for (auto& buffer : batch.storage) buffer.resize(receive_buffer_bytes);
    batch.meta.resize(udp_io::max_receive_batch);
  }
}

// Cuts each filled entry into its datagrams.
void split(ReceiveBatch& batch, std::size_t filled, const SocketAddress& bound) {
  for (std::size_t i = 0; i < filled; ++i) {
    const auto& meta = batch.meta[i];
    SocketAddress remote(meta.addr);
    // The metadata gives only an IP address, so the port comes from the bound address. On a
    // wildcard bind this shows which local address the peer reached.
    SocketAddress local = meta.dst_ip ? SocketAddress(*meta.dst_ip, bound.port()) : bound;
    auto ecn = meta.ecn.value_or(udp_io::Ecn::not_ect);
    std::span<const std::uint8_t> all(batch.storage[i].data(), meta.len);
    // A stride of 0 means one datagram fills the entry. With len 2500 and stride 1200, the loop
    // yields pieces of 1200, 1200 and 100 bytes.
    std::size_t stride = meta.stride ? meta.stride : meta.len;
    for (std::size_t offset = 0; offset < all.size(); offset += stride) {
      batch.datagrams.push_back(
          {remote, local, all.subspan(offset, std::min(stride, all.size() - offset)), ecn});
    }
  }
}

class LinuxUdpSocket final : public UdpSocket {
 public:
  LinuxUdpSocket(asio::ip::udp::socket socket, udp_io::UdpState state, SocketAddress local)
      : socket_(std::move(socket)), state_(state), local_(local) {}

  SocketAddress local_address() const override { return local_; }

  rt::Task<std::error_code> receive(ReceiveBatch& batch) override {
    prepare(batch);
    std::vector<std::span<std::uint8_t>> buffers(batch.storage.begin(), batch.storage.end());
    for (;;) {
      // Checked on each pass, because close() may run while the coroutine is suspended below.
      if (!socket_.is_open()) co_return asio::error::bad_descriptor;
      auto filled = state_.recv(socket_.native_handle(), buffers, batch.meta);
      if (filled) {
        split(batch, *filled, local_);
        co_return std::error_code{};
      }
      if (!would_block(filled.error()) && !concerns_one_peer(filled.error()))
        co_return filled.error();
      // Reporting the error clears it from the socket, so read again at once; returning it would
      // stop reception for all other peers.
      if (concerns_one_peer(filled.error())) continue;
      auto [ec] = co_await socket_.async_wait(asio::socket_base::wait_read, rt::nothrow);
      if (ec) co_return ec;
    }
  }

  // segment_size must be above zero, or the offset would not advance. With 3000 bytes, segments of
  // 1200 and a limit of 2, the first send takes 2400 bytes and the second 600.
  SendReport try_send(const SocketAddress& remote, std::span<const std::uint8_t> data,
                      std::size_t segment_size, const SendOptions& options) override {
    if (!socket_.is_open()) return {SendOutcome::failed, 0};
    std::size_t offset = 0;
    while (offset < data.size()) {
      std::size_t remaining = data.size() - offset;
      std::size_t length = std::min(remaining, segment_size * state_.max_gso_segments());
      udp_io::Transmit transmit{remote.endpoint(), options.ecn, data.subspan(offset, length),
                                segment_size, options.source};
      auto sent = state_.send(socket_.native_handle(), transmit);
      if (!sent && would_block(sent.error())) return {SendOutcome::would_block, offset};
      // A device that cannot segment lowered the limit: send the same bytes again in smaller
      // batches.
      if (!sent && sent.error() == std::errc::io_error && length > segment_size &&
          state_.max_gso_segments() == 1) {
        continue;
      }
      // A datagram the kernel refuses (no route, message too large) is lost like any
      // other datagram: the QUIC core retransmits or gives up on its own.
      offset += length;
    }
    return {SendOutcome::sent, data.size()};
  }

  rt::Task<std::error_code> wait_writable() override {
    if (!socket_.is_open()) co_return asio::error::bad_descriptor;
    // The duplicate refers to the same kernel socket but has its own asio object, so a wait for
    // writing is separate from the read wait on socket_. It is made on first need and reused.
    if (!writer_) {
      int fd = ::fcntl(socket_.native_handle(), F_DUPFD_CLOEXEC, 0);
      if (fd < 0) co_return std::error_code(errno, std::system_category());
      writer_.emplace(socket_.get_executor(), fd);
    }
    auto [ec] = co_await writer_->async_wait(asio::posix::descriptor_base::wait_write, rt::nothrow);
    co_return ec;
  }

  // Both descriptors must be closed, since the kernel keeps the socket and its port until the last
  // one is gone.
  void close() override {
    std::error_code ignored;
    if (writer_) writer_->close(ignored);
    socket_.close(ignored);
  }

 private:
  asio::ip::udp::socket socket_;
  udp_io::UdpState state_;
  SocketAddress local_;
  std::optional<asio::posix::stream_descriptor> writer_;
};

}  // namespace

Result<std::unique_ptr<UdpSocket>> bind_udp_socket(asio::any_io_executor executor,
                                                   const SocketAddress& address) {
  bool v6 = address.family() == AddressFamily::ipv6;
  auto fd = sys::open_udp_socket(v6 ? AF_INET6 : AF_INET);
  if (!fd) return std::unexpected(EndpointError::bind_failed());
  // Larger buffers ride out bursts; the kernel grants what its limits allow.
  (void)sys::set_socket_option(fd->get(), SOL_SOCKET, SO_RCVBUF, kernel_buffer_bytes);
  (void)sys::set_socket_option(fd->get(), SOL_SOCKET, SO_SNDBUF, kernel_buffer_bytes);
  // Must come before the bind, as Linux refuses the change afterwards. Without it, an IPv6
  // wildcard socket would also claim the port for IPv4.
  if (v6 && !sys::set_socket_option(fd->get(), IPPROTO_IPV6, IPV6_V6ONLY, 1)) {
    return std::unexpected(EndpointError::bind_failed());
  }
  const auto& wanted = address.endpoint();
  if (!sys::bind_socket(fd->get(), wanted.data(), static_cast<socklen_t>(wanted.size()))) {
    return std::unexpected(EndpointError::bind_failed());
  }
  if (!sys::set_non_blocking(fd->get(), true)) return std::unexpected(EndpointError::bind_failed());
  auto state = udp_io::UdpState::configure(fd->get(), v6);
  if (!state) return std::unexpected(EndpointError::bind_failed());
  // Ask the kernel for the address, because a request for port 0 gets its real port only at the
  // bind.
  auto storage = sys::socket_local_address(fd->get());
  if (!storage) return std::unexpected(EndpointError::bind_failed());
  asio::ip::udp::endpoint local;
  std::memcpy(local.data(), &*storage, v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));

  std::error_code ec;
  asio::ip::udp::socket socket(executor);
  socket.assign(v6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), fd->get(), ec);
  if (ec) return std::unexpected(EndpointError::bind_failed());
  // Give up ownership only after assign() succeeded; otherwise two objects would close the same
  // descriptor.
  fd->release();
  socket.non_blocking(true, ec);
  return std::make_unique<LinuxUdpSocket>(std::move(socket), *state, SocketAddress(local));
}

}  // namespace quorvel::peer
