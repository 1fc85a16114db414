/*
 * Sends an rtnetlink dump request, collects the reply and walks its messages and attributes. dump
 * returns the kernel's messages as one unparsed byte vector; for_each_message cuts that into
 * messages, and for_each_attribute cuts a message payload into attributes. The walkers copy no
 * payload: the spans they pass on point into the caller's buffer, which must outlive their use.
 */
#include "ostrel/netlink.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cstring>

#include "quorvel/sys/socket.hpp"

namespace ostrel::os::gnu_linux::netlink {

std::expected<std::vector<std::uint8_t>, std::error_code> dump(std::uint16_t type,
                                                               std::uint8_t family) {
  auto socket = quorvel::sys::open_route_netlink_socket(quorvel::sys::Blocking::blocking);
  if (!socket) return std::unexpected(socket.error());
  struct {
    nlmsghdr header;
    rtgenmsg body;
    std::uint8_t pad[12];  // room for the larger fixed headers (rtmsg, ndmsg, ifaddrmsg)
  } request{};
  // The length is the 16-byte netlink header plus 12, so 28 bytes are sent whichever fixed header
  // the request type expects.
  request.header.nlmsg_len = NLMSG_LENGTH(12);
  request.header.nlmsg_type = type;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 1;
  request.body.rtgen_family = family;  // the first byte of every fixed header is the family
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  const auto sent = quorvel::sys::send_to(
      socket->get(),
      std::span(reinterpret_cast<const std::uint8_t*>(&request), request.header.nlmsg_len),
      reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
  if (!sent) return std::unexpected(sent.error());
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> buffer(64 * 1024);
  for (;;) {
    const auto received = quorvel::sys::receive(socket->get(), buffer, 0);
    if (!received) return std::unexpected(received.error());
    const std::size_t n = *received;
    bool done = n == 0;
    std::error_code failure;
    // This walk looks only for the end marker or an error; the bytes are appended unchanged below
    // and parsed later by for_each_message.
    for (std::size_t offset = 0; offset + sizeof(nlmsghdr) <= n;) {
      nlmsghdr header;
      std::memcpy(&header, buffer.data() + offset, sizeof header);
      // A length below the header size would keep offset from advancing properly, with zero
      // looping forever, and one past n would read beyond the received bytes.
      if (header.nlmsg_len < sizeof header || offset + header.nlmsg_len > n) break;
      if (header.nlmsg_type == NLMSG_DONE) done = true;
      if (header.nlmsg_type == NLMSG_ERROR && header.nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
        nlmsgerr error;
        std::memcpy(&error, buffer.data() + offset + NLMSG_HDRLEN, sizeof error);
        // The kernel sends errno values negated, so -1 becomes error code 1, EPERM. Zero is an
        // acknowledgement, not a failure.
        if (error.error != 0) failure = std::error_code(-error.error, std::system_category());
      }
      offset += NLMSG_ALIGN(header.nlmsg_len);
    }
    // A failure discards what earlier reads collected, so callers get a full dump or an error.
    if (failure) return std::unexpected(failure);
    out.insert(out.end(), buffer.begin(), buffer.begin() + n);
    if (done) break;
  }
  return out;
}

void for_each_message(Bytes buffer, const std::function<void(const Message&)>& visit) {
  std::size_t offset = 0;
  while (offset + sizeof(nlmsghdr) <= buffer.size()) {
    nlmsghdr header;
    std::memcpy(&header, buffer.data() + offset, sizeof header);
    // Stops silently at a damaged length; messages visited before it have already been delivered.
    if (header.nlmsg_len < sizeof(nlmsghdr) || offset + header.nlmsg_len > buffer.size()) return;
    if (header.nlmsg_type == NLMSG_DONE) return;
    visit(Message{
        header.nlmsg_type,
        buffer.subspan(offset + NLMSG_HDRLEN,
                       header.nlmsg_len - std::min<std::size_t>(header.nlmsg_len, NLMSG_HDRLEN))});
    // Messages start on 4-byte boundaries, so one of length 29 is followed by the next at offset
    // 32.
    offset += NLMSG_ALIGN(header.nlmsg_len);
  }
}

// header_length is the size of the fixed struct in front of the attributes, such as rtmsg. An
// attribute's rta_len counts its own 4-byte header, so rta_len 8 means a 4-byte value. The mask
// strips the nested and byte-order flag bits, so visitors can compare plain type numbers.
void for_each_attribute(Bytes payload, std::size_t header_length,
                        const std::function<void(std::uint16_t type, Bytes value)>& visit) {
  std::size_t offset = NLMSG_ALIGN(header_length);
  while (offset + sizeof(rtattr) <= payload.size()) {
    rtattr attribute;
    std::memcpy(&attribute, payload.data() + offset, sizeof attribute);
    if (attribute.rta_len < sizeof(rtattr) || offset + attribute.rta_len > payload.size()) return;
    visit(attribute.rta_type & NLA_TYPE_MASK,
          payload.subspan(offset + RTA_LENGTH(0), attribute.rta_len - RTA_LENGTH(0)));
    offset += RTA_ALIGN(attribute.rta_len);
  }
}

}  // namespace ostrel::os::gnu_linux::netlink
