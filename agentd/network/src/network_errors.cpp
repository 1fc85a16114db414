/*
 * Builds the errors for an endpoint that cannot start on its address.
 */
#include "agentd/network/network_errors.hpp"

#include "agentd/network/frame_exchange.hpp"

namespace agentd::network {

types::TesselError saved_address_invalid() {
  return error("network_error", "The saved encrypted endpoint address is invalid.");
}

types::TesselError bind_failed() {
  return error("network_error",
               "Could not bind the encrypted endpoint. Check whether another process is using "
               "its saved UDP port.");
}

// Tells just one code apart; every other bind failure gets the port message, whatever its cause,
// so the caller has to log the details itself.
types::TesselError from_bind_error(const quorvel::peer::EndpointError& error) {
  if (error.code == quorvel::peer::ErrorCode::invalid_bind_address) return saved_address_invalid();
  return bind_failed();
}

}  // namespace agentd::network
