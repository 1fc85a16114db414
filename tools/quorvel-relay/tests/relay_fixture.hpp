#pragma once
// A relay per test and blocking clients of it.

#include <gtest/gtest.h>

#include <stdexcept>

#include "quorvel/relay_testing/relay_fixture.hpp"

namespace quorvel::relay_testing {

class RelayTest : public RelayProcessTest {
 protected:
  RelayClient connect() {
    auto client = RelayClient::connect(relay_->port(), certificates_.ca_file);
    EXPECT_TRUE(client) << client.error();
    if (!client) throw std::runtime_error(client.error());
    return std::move(*client);
  }

  // A client registered under `identity`.
  RelayClient registered(const TestIdentity& identity) {
    auto client = connect();
    const auto verdict = client.register_as(identity);
    EXPECT_TRUE(verdict && verdict->empty()) << (verdict ? *verdict : verdict.error());
    return client;
  }
};

inline std::vector<std::uint8_t> bytes(std::string_view text) {
  return {text.begin(), text.end()};
}

}  // namespace quorvel::relay_testing
