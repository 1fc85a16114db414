#pragma once
// A relay per test and blocking clients of it.

#include <gtest/gtest.h>

#include "quorvel/relay_testing/relay_fixture.hpp"

namespace quorvel::relay_testing {

class RelayTest : public RelayProcessTest {
 protected:
  RelayClient connect() { return connect_or_fail(relay_->port(), certificates_.ca_file); }

  // A client registered under `identity`.
  RelayClient registered(const TestIdentity& identity) {
    return registered_or_fail(relay_->port(), certificates_.ca_file, identity);
  }
};

inline std::vector<std::uint8_t> bytes(std::string_view text) {
  return {text.begin(), text.end()};
}

}  // namespace quorvel::relay_testing
