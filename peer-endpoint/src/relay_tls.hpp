#pragma once
// The client side of a relay's TLS 1.3 session: the relay connection's shared session type
// over memory buffers, checked against the system trust store, or the CA file of the
// relay's entry, and the host of its URL.

#include <memory>
#include <optional>
#include <string>

#include "quorvel/peer/error.hpp"
#include "quorvel/relay_tls/session.hpp"
#include "relay_url.hpp"

namespace quorvel::peer::detail {

using RelayTls = relay_tls::TlsSession;
using TlsStep = relay_tls::TlsStatus;

// relay_ca_file_unreadable when `ca_file` names no readable PEM certificates.
Result<std::unique_ptr<RelayTls>> make_relay_tls(const RelayTarget& target,
                                                 const std::optional<std::string>& ca_file);

}  // namespace quorvel::peer::detail
