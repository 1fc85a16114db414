#pragma once
// A throw-away CA and certificate per test program, and a relay per test.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include <fmt/format.h>
#include <sodium.h>

#include "quorvel/relay_testing/relay_testing.hpp"

namespace quorvel::relay_testing {

class RelayTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_GE(sodium_init(), 0);
    folder_ =
        std::filesystem::temp_directory_path() / fmt::format("quorvel-relay-test-{}", ::getpid());
    auto made = make_certificates(folder_);
    ASSERT_TRUE(made) << made.error();
    certificates_ = *made;
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(folder_); }

  // Starts the relay on 127.0.0.1 (an operating-system port unless `port` is given) with
  // `extra` arguments.
  void start_relay(std::vector<std::string> extra = {}, std::uint16_t port = 0) {
    std::vector<std::string> args = {"--cert",   certificates_.cert_file.string(),
                                     "--key",    certificates_.key_file.string(),
                                     "--listen", fmt::format("127.0.0.1:{}", port)};
    args.insert(args.end(), extra.begin(), extra.end());
    auto started = RelayProcess::start(QUORVEL_RELAY_BINARY, folder_, std::move(args));
    ASSERT_TRUE(started) << started.error();
    relay_.emplace(std::move(*started));
  }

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

  void TearDown() override {
    if (relay_) {
      // The relay must leave cleanly on SIGTERM (LeakSanitizer included).
      const int status = relay_->stop();
      EXPECT_EQ(status, 0) << relay_->output();
    }
  }

  static inline std::filesystem::path folder_;
  static inline TestCertificates certificates_;
  std::optional<RelayProcess> relay_;
};

inline std::vector<std::uint8_t> bytes(std::string_view text) {
  return {text.begin(), text.end()};
}

}  // namespace quorvel::relay_testing
