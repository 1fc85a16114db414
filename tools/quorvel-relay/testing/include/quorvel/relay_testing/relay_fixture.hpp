#pragma once
// A test fixture with a throw-away CA made once per test program and a real quorvel-relay
// per test (QUORVEL_RELAY_BINARY), which must leave cleanly when the test ends.

#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "quorvel/relay_testing/clients.hpp"
#include "quorvel/relay_testing/relay_testing.hpp"

namespace quorvel::relay_testing {

class RelayProcessTest : public ::testing::Test {
 protected:
  // `listen_host`: the address the relay listens on, with the port start_relay is given.
  explicit RelayProcessTest(std::string listen_host = "127.0.0.1")
      : listen_host_(std::move(listen_host)) {}

  static void SetUpTestSuite() {
    ASSERT_GE(sodium_init(), 0);
    folder_ =
        std::filesystem::temp_directory_path() / fmt::format("quorvel-relay-test-{}", ::getpid());
    auto made = make_certificates(folder_);
    ASSERT_TRUE(made) << made.error();
    certificates_ = *made;
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(folder_); }

  // Starts the relay (on an operating-system port unless `port` is given) with `extra`
  // arguments.
  void start_relay(std::vector<std::string> extra = {}, std::uint16_t port = 0) {
    auto started = RelayProcess::start(
        QUORVEL_RELAY_BINARY, folder_,
        relay_arguments(certificates_, fmt::format("{}:{}", listen_host_, port), std::move(extra)));
    ASSERT_TRUE(started) << started.error();
    relay_.emplace(std::move(*started));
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

 private:
  std::string listen_host_;
};

}  // namespace quorvel::relay_testing
