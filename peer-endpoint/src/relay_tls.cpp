/*
 * Builds the TLS client session for a relay, telling it whether the host is an IP address or a DNS
 * name. An unreadable CA file keeps its own error; other set-up failures become relay_unreachable.
 */
#include "relay_tls.hpp"

namespace quorvel::peer::detail {

Result<std::unique_ptr<RelayTls>> make_relay_tls(const RelayTarget& target,
                                                 const std::optional<std::string>& ca_file) {
  using Kind = relay_tls::ClientTrust::HostKind;
  auto made =
      RelayTls::client({target.host, target.ip ? Kind::ip_address : Kind::dns_name, ca_file});
  if (made) return std::move(*made);
  if (made.error() == relay_tls::ClientSetupError::ca_file_unreadable)
    return std::unexpected(EndpointError::relay_ca_file_unreadable());
  return std::unexpected(EndpointError::relay_unreachable());
}

}  // namespace quorvel::peer::detail
