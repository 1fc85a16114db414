/*
 * Sends and receives UDP datagrams with their ancillary data through sendmsg and recvmmsg.
 * configure() switches on the socket options and records what the kernel accepted. send() then
 * builds its control messages with put_control(), and recv() turns the kernel's back into RecvMeta
 * through read_control(). The only state that changes after setup is the segment limit, which a
 * failed segmented send lowers, so it is atomic and mutable.
 */
#include "quorvel/udp_io/udp_state.hpp"

#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <array>
#include <cstring>

#include "quorvel/sys/socket.hpp"

namespace quorvel::udp_io {
namespace {

// Room for GRO (int), the traffic class (int) and the larger of the two pktinfo forms.
constexpr std::size_t control_bytes =
    CMSG_SPACE(sizeof(int)) + CMSG_SPACE(sizeof(int)) + CMSG_SPACE(sizeof(in6_pktinfo));

// The alignment lets the bytes be used as cmsghdr in place. On 64-bit Linux the room is 24 + 24 +
// 40 = 88 bytes, which is also what the largest send needs: traffic class, segment size and
// in6_pktinfo. A further control message in either direction needs control_bytes raised.
struct alignas(cmsghdr) ControlBuffer {
  std::array<unsigned char, control_bytes> bytes{};
};

// Only whether the option can be read matters: a kernel that does not know UDP_SEGMENT fails the
// call. The value itself is ignored.
bool kernel_can_segment(int fd) {
  return sys::get_socket_option(fd, SOL_UDP, UDP_SEGMENT).has_value();
}

// The copy length follows the family the kernel wrote, and anything but AF_INET6 is taken as IPv4.
Endpoint endpoint_from(const sockaddr_storage& storage) {
  Endpoint endpoint;
  std::memcpy(endpoint.data(), &storage,
              storage.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
  return endpoint;
}

// Appends one control message at `cursor` and moves the cursor past it. The caller must have room
// left in the buffer. cmsg_len is the unpadded length while msg_controllen grows by the padded
// one: for a 16-bit value on 64-bit Linux, 18 and 24.
template <class T>
void put_control(msghdr& message, cmsghdr*& cursor, int level, int type, const T& value) {
  cursor->cmsg_level = level;
  cursor->cmsg_type = type;
  cursor->cmsg_len = CMSG_LEN(sizeof(T));
  std::memcpy(CMSG_DATA(cursor), &value, sizeof(T));
  message.msg_controllen += CMSG_SPACE(sizeof(T));
  // Advanced by hand because CMSG_NXTHDR stops at msg_controllen, which covers only the messages
  // written so far.
  cursor =
      reinterpret_cast<cmsghdr*>(reinterpret_cast<unsigned char*>(cursor) + CMSG_SPACE(sizeof(T)));
}

// The traffic class arrives as one byte (IPv4 IP_TOS) or as an int (IPv6, some IPv4 paths).
std::uint8_t read_class(const cmsghdr* c) {
  // Reading an int here would run past the one-byte payload.
  if (c->cmsg_len == CMSG_LEN(sizeof(std::uint8_t))) return *CMSG_DATA(c);
  int value = 0;
  std::memcpy(&value, CMSG_DATA(c), sizeof(value));
  return static_cast<std::uint8_t>(value);
}

// Overwrites only the fields for which a control message arrived and ignores other types, so the
// caller must set the defaults first. Payloads are copied out with memcpy because CMSG_DATA need
// not be aligned for them.
void read_control(msghdr& message, RecvMeta& meta) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
      int size = 0;
      std::memcpy(&size, CMSG_DATA(c), sizeof(size));
      if (size > 0) meta.stride = static_cast<std::size_t>(size);
    } else if ((c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TOS) ||
               (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_TCLASS)) {
      // Keeps the two ECN bits and drops the DSCP above them: a class byte of 0xba gives 2, ect0.
      meta.ecn = static_cast<Ecn>(read_class(c) & 0x03);
    } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info{};
      std::memcpy(&info, CMSG_DATA(c), sizeof(info));
      asio::ip::address_v4::bytes_type bytes;
      // Both sides are in network byte order, so no swap is needed.
      std::memcpy(bytes.data(), &info.ipi_addr, bytes.size());
      meta.dst_ip = asio::ip::address_v4(bytes);
    } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo info{};
      std::memcpy(&info, CMSG_DATA(c), sizeof(info));
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &info.ipi6_addr, bytes.size());
      meta.dst_ip = asio::ip::address_v6(bytes);
    }
  }
}

}  // namespace

sys::SysResult<UdpState> UdpState::configure(int fd, SocketFamily family) {
  const bool ipv6 = family == SocketFamily::ipv6;
  if (ipv6) {
    if (auto r = sys::set_socket_option(fd, IPPROTO_IPV6, IPV6_RECVTCLASS, 1); !r)
      return std::unexpected(r.error());
    if (auto r = sys::set_socket_option(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, 1); !r)
      return std::unexpected(r.error());
  } else {
    if (auto r = sys::set_socket_option(fd, IPPROTO_IP, IP_RECVTOS, 1); !r)
      return std::unexpected(r.error());
    if (auto r = sys::set_socket_option(fd, IPPROTO_IP, IP_PKTINFO, 1); !r)
      return std::unexpected(r.error());
  }
  // Probing keeps the don't-fragment bit on every datagram while ignoring the kernel's
  // path-MTU guess: QUIC finds the path MTU itself.
  const bool probing =
      ipv6 ? sys::set_socket_option(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, IPV6_PMTUDISC_PROBE)
                 .has_value()
           : sys::set_socket_option(fd, IPPROTO_IP, IP_MTU_DISCOVER, IP_PMTUDISC_PROBE).has_value();
  bool gro = sys::set_socket_option(fd, SOL_UDP, UDP_GRO, 1).has_value();
  // A limit of 1 tells callers to send one datagram per call.
  std::size_t gso = kernel_can_segment(fd) ? gso_segment_limit : 1;
  return UdpState(family, gso, gro ? gro_segment_count : 1,
                  probing ? Fragmentation::refused : Fragmentation::allowed);
}

// Written out because std::atomic cannot be copied. The copy takes the limit as it is now, and a
// later drop in one object does not reach the other.
UdpState::UdpState(const UdpState& other)
    : family_(other.family_),
      max_gso_segments_(other.max_gso_segments()),
      gro_segments_(other.gro_segments_),
      fragmentation_(other.fragmentation_) {}

UdpState& UdpState::operator=(const UdpState& other) {
  family_ = other.family_;
  max_gso_segments_.store(other.max_gso_segments(), std::memory_order_relaxed);
  gro_segments_ = other.gro_segments_;
  fragmentation_ = other.fragmentation_;
  return *this;
}

sys::SysResult<> UdpState::send(int fd, const Transmit& transmit) const {
  // iovec has no const form, but sendmsg only reads the bytes.
  iovec iov{const_cast<std::uint8_t*>(transmit.contents.data()), transmit.contents.size()};
  ControlBuffer control;
  msghdr message{};
  message.msg_name = const_cast<void*>(static_cast<const void*>(transmit.destination.data()));
  message.msg_namelen = static_cast<socklen_t>(transmit.destination.size());
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  message.msg_control = control.bytes.data();
  message.msg_controllen = 0;
  auto* cursor = reinterpret_cast<cmsghdr*>(control.bytes.data());

  if (transmit.ecn) {
    int value = static_cast<int>(*transmit.ecn);
    if (family_ == SocketFamily::ipv6)
      put_control(message, cursor, IPPROTO_IPV6, IPV6_TCLASS, value);
    else
      put_control(message, cursor, IPPROTO_IP, IP_TOS, value);
  }
  // 10,000 bytes with a segment size of 1000 go out as ten datagrams. 1000 bytes with the same
  // size, or no size or 0, go out as one plain datagram without the option.
  bool segmented = transmit.segment_size && *transmit.segment_size > 0 &&
                   transmit.contents.size() > *transmit.segment_size;
  if (segmented) {
    // The kernel takes the segment size as a 16-bit value, so the width of this cast matters.
    put_control(message, cursor, SOL_UDP, UDP_SEGMENT,
                static_cast<std::uint16_t>(*transmit.segment_size));
  }
  // A source address of the other family is skipped, leaving the choice of source to the kernel.
  if (transmit.src_ip) {
    if (family_ == SocketFamily::ipv6 && transmit.src_ip->is_v6()) {
      in6_pktinfo info{};
      auto bytes = transmit.src_ip->to_v6().to_bytes();
      std::memcpy(&info.ipi6_addr, bytes.data(), bytes.size());
      put_control(message, cursor, IPPROTO_IPV6, IPV6_PKTINFO, info);
    } else if (family_ == SocketFamily::ipv4 && transmit.src_ip->is_v4()) {
      in_pktinfo info{};
      auto bytes = transmit.src_ip->to_v4().to_bytes();
      // On sending, ipi_spec_dst is the source address. The interface index stays 0, so routing
      // picks the interface.
      std::memcpy(&info.ipi_spec_dst, bytes.data(), bytes.size());
      put_control(message, cursor, IPPROTO_IP, IP_PKTINFO, info);
    }
  }
  if (message.msg_controllen == 0) message.msg_control = nullptr;

  auto sent = sys::send_message(fd, message);
  if (!sent) {
    // EIO on an unsegmented send says nothing about segmentation and leaves the limit alone.
    // Nothing is resent here: the caller gets the error and can split the contents by the new
    // limit.
    if (segmented && sent.error() == std::errc::io_error)
      max_gso_segments_.store(1, std::memory_order_relaxed);
    return std::unexpected(sent.error());
  }
  return {};
}

sys::SysResult<std::size_t> UdpState::recv(int fd, std::span<const std::span<std::uint8_t>> buffers,
                                           std::span<RecvMeta> meta) const {
  std::size_t count = std::min({buffers.size(), meta.size(), max_receive_batch});
  // With nothing to fill, the socket is not touched.
  if (count == 0) return std::size_t{0};
  std::array<mmsghdr, max_receive_batch> messages{};
  std::array<iovec, max_receive_batch> vectors{};
  std::array<sockaddr_storage, max_receive_batch> sources{};
  std::array<ControlBuffer, max_receive_batch> controls;
  for (std::size_t i = 0; i < count; ++i) {
    vectors[i] = iovec{buffers[i].data(), buffers[i].size()};
    msghdr& m = messages[i].msg_hdr;
    m.msg_name = &sources[i];
    m.msg_namelen = sizeof(sources[i]);
    m.msg_iov = &vectors[i];
    m.msg_iovlen = 1;
    m.msg_control = controls[i].bytes.data();
    // Goes in as the room available and comes back as the bytes the kernel wrote, which is where
    // read_control() stops.
    m.msg_controllen = controls[i].bytes.size();
  }
  auto received = sys::receive_messages(fd, std::span(messages.data(), count));
  if (!received) return std::unexpected(received.error());
  for (std::size_t i = 0; i < *received; ++i) {
    // Filled in place: g++ 12 warns that copying a whole RecvMeta in reads the
    // address of an empty optional.
    RecvMeta& entry = meta[i];
    entry.addr = endpoint_from(sources[i]);
    entry.len = messages[i].msg_len;
    // Without a GRO message the read is one datagram, so the stride defaults to the whole length.
    // read_control() lowers it for a coalesced read, such as len 10,000 with stride 1000.
    entry.stride = entry.len;
    // The caller may reuse its entries, so values from an earlier receive must not survive when no
    // matching control message comes.
    entry.ecn.reset();
    entry.dst_ip.reset();
    read_control(messages[i].msg_hdr, entry);
  }
  return *received;
}

}  // namespace quorvel::udp_io
