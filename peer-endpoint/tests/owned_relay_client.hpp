#pragma once
// A relay client a test owns: stopped, and its task waited for, before it goes, so that what
// the task uses (the test's inbox, the runtime) may go right after.

#include <memory>

#include "peer_test_support.hpp"
#include "relay_client.hpp"

namespace quorvel::peer::testing {

struct JoinedRelayClient {
  rt::Runtime* runtime;
  void operator()(detail::RelayClient* client) const {
    client->stop();
    run(*runtime, client->join());
    delete client;
  }
};
using OwnedRelayClient = std::unique_ptr<detail::RelayClient, JoinedRelayClient>;

}  // namespace quorvel::peer::testing
