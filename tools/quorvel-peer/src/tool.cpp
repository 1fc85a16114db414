#include "tool.hpp"

#include <iostream>

namespace quorvel::peer_tool {

int fail(const std::string& message) {
  std::cerr << "quorvel-peer: " << message << "\n";
  return 1;
}

bool Tool::host(peer::EndpointId& id, peer::SocketAddress& address) const {
  if (!options.host || !options.addr) {
    std::cerr << kUsage;
    return false;
  }
  auto parsed_id = peer::PublicKey::from_text(*options.host);
  if (!parsed_id) return fail(parsed_id.error().message), false;
  auto parsed_address = peer::SocketAddress::parse(*options.addr);
  if (!parsed_address) return fail(parsed_address.error().message), false;
  id = *parsed_id;
  address = *parsed_address;
  return true;
}

}  // namespace quorvel::peer_tool
