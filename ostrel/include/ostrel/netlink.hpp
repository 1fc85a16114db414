#pragma once
// rtnetlink as this system's routing socket: dumps, and walking messages and attributes.

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <system_error>
#include <vector>

namespace ostrel::os::gnu_linux::netlink {

using Bytes = std::span<const std::uint8_t>;

struct Message {
  std::uint16_t type = 0;
  Bytes payload;  // after the nlmsghdr
};

// Sends a NLM_F_DUMP request of `type` (RTM_GETROUTE, RTM_GETNEIGH, RTM_GETADDR...) for
// `family` and returns every datagram of the answer, concatenated. Blocking.
std::expected<std::vector<std::uint8_t>, std::error_code> dump(std::uint16_t type,
                                                               std::uint8_t family);

// The messages of a buffer, in order, up to NLMSG_DONE or a malformed header; NLMSG_ERROR
// messages are passed on like the others.
void for_each_message(Bytes buffer, const std::function<void(const Message&)>& visit);

// The attributes after a fixed header of `header_length` bytes.
void for_each_attribute(Bytes payload, std::size_t header_length,
                        const std::function<void(std::uint16_t type, Bytes value)>& visit);

}  // namespace ostrel::os::gnu_linux::netlink
