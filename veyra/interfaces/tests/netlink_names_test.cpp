// Link messages of rtnetlink as routing-socket messages: the interface's name comes from the
// message when it carries one, else from the name lookup, the kernel's by default.

#include <linux/if_link.h>
#include <linux/rtnetlink.h>

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "veyra/interfaces/netlink_routes.hpp"

namespace veyra::interfaces::bsd {
namespace {

// One RTM_NEWLINK for `index`, with an IFLA_IFNAME attribute when `name` is not empty.
std::vector<std::uint8_t> new_link(std::uint32_t index, const std::string& name) {
  std::vector<std::uint8_t> out(NLMSG_LENGTH(sizeof(ifinfomsg)));
  ifinfomsg info{};
  info.ifi_index = static_cast<int>(index);
  std::memcpy(out.data() + NLMSG_HDRLEN, &info, sizeof info);
  if (!name.empty()) {
    rtattr attribute{};
    attribute.rta_type = IFLA_IFNAME;
    attribute.rta_len = static_cast<unsigned short>(RTA_LENGTH(name.size() + 1));
    std::vector<std::uint8_t> bytes(RTA_SPACE(name.size() + 1));
    std::memcpy(bytes.data(), &attribute, sizeof attribute);
    std::memcpy(bytes.data() + RTA_LENGTH(0), name.c_str(), name.size() + 1);
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  nlmsghdr header{};
  header.nlmsg_len = static_cast<std::uint32_t>(out.size());
  header.nlmsg_type = RTM_NEWLINK;
  std::memcpy(out.data(), &header, sizeof header);
  return out;
}

// The name in the one link message that `buffer`, read as a change, gives.
std::optional<std::string> link_name(const std::vector<std::uint8_t>& buffer,
                                     const netlink::InterfaceNames* names = nullptr) {
  const auto messages =
      names ? netlink::translate(buffer, netlink::Origin::change, netlink::Tables::all, *names)
            : netlink::translate(buffer, netlink::Origin::change, netlink::Tables::all);
  if (messages.size() != 1) return "(not one message)";
  const auto& info = std::get<InterfaceInfo>(messages.front());
  const auto& link = std::get<LinkAddr>(*info.addrs[kIfp]);
  return link.name;
}

TEST(NetlinkLinkNames, AMessageWithoutANameTakesTheLookupsAndOneWithANameKeepsItsOwn) {
  int lookups = 0;
  const netlink::InterfaceNames names = [&](std::uint32_t index) -> std::optional<std::string> {
    ++lookups;
    if (index == 7) return "veth-seven";
    return std::nullopt;
  };
  EXPECT_EQ(link_name(new_link(7, ""), &names), "veth-seven");
  EXPECT_EQ(link_name(new_link(8, ""), &names), std::nullopt);
  EXPECT_EQ(lookups, 2);
  EXPECT_EQ(link_name(new_link(7, "own0"), &names), "own0");
  EXPECT_EQ(lookups, 2);
}

TEST(NetlinkLinkNames, WithoutALookupTheKernelNamesTheIndex) {
  // Index 1 is the loopback interface in every network namespace.
  EXPECT_EQ(link_name(new_link(1, "")), "lo");
}

}  // namespace
}  // namespace veyra::interfaces::bsd
