#pragma once
// Batched datagram I/O on one UDP socket for the QUIC transport: segmentation offload on
// send (UDP_SEGMENT), receive coalescing (UDP_GRO), the ECN bits both ways (IP_TOS /
// IPV6_TCLASS), the destination address of what arrives (IP_PKTINFO / IPV6_RECVPKTINFO)
// and path-MTU probing instead of fragmentation (IP_MTU_DISCOVER). The socket itself
// belongs to the caller; UdpState only knows what the kernel offers on it.

#include <asio/ip/udp.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "quorvel/sys/syscall.hpp"
#include "quorvel/udp_io/socket_family.hpp"

namespace quorvel::udp_io {

using Endpoint = asio::ip::udp::endpoint;

// The ECN codepoint, the two low bits of the IPv4 TOS or IPv6 traffic class byte.
enum class Ecn : std::uint8_t { not_ect = 0, ect1 = 1, ect0 = 2, ce = 3 };

// One send: `contents` goes to `destination` as one datagram or, with a segment size
// smaller than the contents, as datagrams of that size (the last may be shorter).
struct Transmit {
  Endpoint destination;
  std::optional<Ecn> ecn;
  std::span<const std::uint8_t> contents;
  std::optional<std::size_t> segment_size;
  std::optional<asio::ip::address> src_ip;
};

// What one receive filled: `len` bytes from `addr`, holding len / stride datagrams of
// `stride` bytes each (the last may be shorter) when the kernel coalesced several.
struct RecvMeta {
  Endpoint addr;
  std::size_t len = 0;
  std::size_t stride = 0;
  std::optional<Ecn> ecn;
  std::optional<asio::ip::address> dst_ip;
};

// Receives at most this many entries per call, whatever the caller offers.
inline constexpr std::size_t max_receive_batch = 32;
// The segment count a GSO send may carry when the kernel supports it. Kernels since 5.x
// accept 128; older ones 64, so 64 is what we promise.
inline constexpr std::size_t gso_segment_limit = 64;
// Datagrams one coalesced read may hold when GRO is on.
inline constexpr std::size_t gro_segment_count = 64;

class UdpState {
 public:
  // Sets up `fd` (a UDP socket of `family`): ECN and destination reporting
  // (their failure is the error), GRO and path-MTU probing (best effort: without them
  // one read holds one datagram, or datagrams may be fragmented).
  static sys::SysResult<UdpState> configure(int fd, SocketFamily family);

  UdpState(const UdpState& other);
  UdpState& operator=(const UdpState& other);

  // One sendmsg() of the transmit. EIO on a segmented send means the device cannot
  // segment: the segment limit drops to 1 for good and the error is returned.
  sys::SysResult<> send(int fd, const Transmit& transmit) const;
  // One recvmmsg() into the first min(buffers, meta, max_receive_batch) entries;
  // returns how many were filled.
  sys::SysResult<std::size_t> recv(int fd, std::span<const std::span<std::uint8_t>> buffers,
                                   std::span<RecvMeta> meta) const;

  // At least 1; 1 when the kernel cannot segment.
  std::size_t max_gso_segments() const { return max_gso_segments_.load(std::memory_order_relaxed); }
  // 1 without GRO.
  std::size_t gro_segments() const { return gro_segments_; }
  // True when the kernel refused to keep the don't-fragment bit set.
  bool may_fragment() const { return fragmentation_ == Fragmentation::allowed; }

 private:
  // Whether the kernel keeps the don't-fragment bit on every datagram.
  enum class Fragmentation { refused, allowed };

  UdpState(SocketFamily family, std::size_t gso, std::size_t gro, Fragmentation fragmentation)
      : family_(family),
        max_gso_segments_(gso),
        gro_segments_(gro),
        fragmentation_(fragmentation) {}

  SocketFamily family_;
  mutable std::atomic<std::size_t> max_gso_segments_;
  std::size_t gro_segments_;
  Fragmentation fragmentation_;
};

}  // namespace quorvel::udp_io
