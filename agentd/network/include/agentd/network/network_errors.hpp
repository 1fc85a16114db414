#pragma once
// The failures of starting the peer service, each with its fixed sentence.

#include "agentd/types/error.hpp"
#include "quorvel/peer/error.hpp"

namespace agentd::network {

// ("network_error", "The saved encrypted endpoint address is invalid.")
types::TesselError saved_address_invalid();
// ("network_error", "Could not bind the encrypted endpoint. Check whether another
// process is using its saved UDP port.")
types::TesselError bind_failed();

// The endpoint builder's refusal of an address, or its failure to bind, as the
// daemon reports it.
types::TesselError from_bind_error(const quorvel::peer::EndpointError& error);

}  // namespace agentd::network
