#pragma once
// Clients for tests: connecting or registering, where a failure fails the test.

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "quorvel/relay_testing/relay_testing.hpp"

namespace quorvel::relay_testing {

// A client of the relay at `port`; a failure to connect fails the test and throws, so the
// test goes no further.
inline RelayClient connect_or_fail(std::uint16_t port, const std::filesystem::path& ca_file) {
  auto client = RelayClient::connect(port, ca_file);
  EXPECT_TRUE(client) << client.error();
  if (!client) throw std::runtime_error(client.error());
  return std::move(*client);
}

// A client registered under `identity`; a refusal fails the test.
inline RelayClient registered_or_fail(std::uint16_t port, const std::filesystem::path& ca_file,
                                      const TestIdentity& identity) {
  auto client = connect_or_fail(port, ca_file);
  const auto verdict = client.register_as(identity);
  EXPECT_TRUE(verdict && verdict->empty()) << (verdict ? *verdict : verdict.error());
  return client;
}

}  // namespace quorvel::relay_testing
