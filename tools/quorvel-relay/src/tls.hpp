#pragma once
// The relay's TLS sessions: the relay connection's shared session type, server sessions
// made from the relay's certificate and key.

#include "quorvel/relay_tls/session.hpp"

namespace quorvel::relay_server {

using TlsCredentials = relay_tls::ServerCredentials;
using TlsSession = relay_tls::TlsSession;
using TlsStatus = relay_tls::TlsStatus;

}  // namespace quorvel::relay_server
