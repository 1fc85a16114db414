/*
 * Connects a client and a server session in memory, with no sockets, and checks what each end
 * reports. The suite makes one set of certificates in a temporary folder, and its helpers shuttle
 * queued bytes between the sessions until both handshakes end. One test follows good connections
 * from handshake to close; the other covers a wrong host name and a missing CA file.
 */
#include "quorvel/relay_tls/session.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>

#include "quorvel/relay_testing/relay_testing.hpp"

namespace quorvel::relay_tls {
namespace {

// Only a view: the text must outlive the span, as the string literals used here do.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Moves what `from` has to send into `to`.
void carry(TlsSession& from, TlsSession& to) {
  std::vector<std::uint8_t> bytes;
  from.take_output(bytes);
  to.feed(bytes);
}

class RelayTlsSession : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test processes running at the same time out of each other's folder.
    folder_ = std::filesystem::temp_directory_path() /
              fmt::format("quorvel-relay-tls-test-{}", ::getpid());
    auto made = relay_testing::make_certificates(folder_);
    ASSERT_TRUE(made) << made.error();
    certificates_ = *made;
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(folder_); }

  // Runs both handshakes, carrying the bytes between them; whether both finished.
  static bool handshake(TlsSession& client, TlsSession& server) {
    // The bound turns a stalled handshake into a failure instead of an endless loop. Normally two
    // rounds do: the first carries the client's hello and the server's reply, the second finishes
    // the client, whose last message then finishes the server.
    for (int round = 0; round < 10; ++round) {
      const auto c = client.handshake();
      carry(client, server);
      const auto s = server.handshake();
      carry(server, client);
      if (c == TlsStatus::failed || s == TlsStatus::failed) return false;
      if (c == TlsStatus::done && s == TlsStatus::done) return true;
    }
    return false;
  }

  static inline std::filesystem::path folder_;
  static inline relay_testing::TestCertificates certificates_;
};

// The two ends of one connection agree on its channel binding, which differs from any
// other connection's, and carry plaintext both ways.
TEST_F(RelayTlsSession, AClientAndAServerBackToBackShakeHandsAndShareOneBinding) {
  auto credentials =
      ServerCredentials::load(certificates_.cert_file.string(), certificates_.key_file.string());
  ASSERT_TRUE(credentials) << credentials.error();
  std::vector<relay::ChannelBinding> bindings;
  // Covers both ways of checking the host: a DNS name, which is also sent to the server, and an IP
  // literal, which is not.
  for (const auto& [host, kind] : {std::pair{"localhost", ClientTrust::HostKind::dns_name},
                                   std::pair{"127.0.0.1", ClientTrust::HostKind::ip_address}}) {
    SCOPED_TRACE(host);
    auto client = TlsSession::client({host, kind, certificates_.ca_file.string()});
    auto server = TlsSession::server(*credentials);
    ASSERT_TRUE(client && server);
    EXPECT_FALSE((*client)->channel_binding()) << "a binding before the handshake";
    ASSERT_TRUE(handshake(**client, **server)) << (*client)->error() << (*server)->error();
    const auto client_binding = (*client)->channel_binding();
    const auto server_binding = (*server)->channel_binding();
    ASSERT_TRUE(client_binding && server_binding);
    EXPECT_EQ(*client_binding, *server_binding);
    bindings.push_back(*client_binding);

    ASSERT_EQ((*client)->send(bytes_of("to the relay")), TlsStatus::done);
    carry(**client, **server);
    std::vector<std::uint8_t> plaintext;
    // Draining the input gives done, not need_more, because receive() does not treat an empty
    // buffer as an unfinished step.
    ASSERT_EQ((*server)->receive(plaintext), TlsStatus::done);
    EXPECT_EQ(std::string(plaintext.begin(), plaintext.end()), "to the relay");
    ASSERT_EQ((*server)->send(bytes_of("to the client")), TlsStatus::done);
    (*server)->close();
    // The text and the close alert travel together, so a single receive() must deliver the text
    // and still report closed.
    carry(**server, **client);
    // Needed because receive() appends, and the earlier message is still in the vector.
    plaintext.clear();
    EXPECT_EQ((*client)->receive(plaintext), TlsStatus::closed);
    EXPECT_EQ(std::string(plaintext.begin(), plaintext.end()), "to the client");
  }
  // Each pass made its own handshake, with fresh secrets, so the exported bindings must differ
  // even under the same certificate.
  EXPECT_NE(bindings[0], bindings[1]);
}

TEST_F(RelayTlsSession, AClientRefusesACertificateNotForItsHostOrNotFromItsCa) {
  auto credentials =
      ServerCredentials::load(certificates_.cert_file.string(), certificates_.key_file.string());
  ASSERT_TRUE(credentials) << credentials.error();
  // The CA is the right one here, so the host name alone causes the rejection.
  auto wrong_host = TlsSession::client(
      {"relay.test", ClientTrust::HostKind::dns_name, certificates_.ca_file.string()});
  auto server = TlsSession::server(*credentials);
  ASSERT_TRUE(wrong_host && server);
  EXPECT_FALSE(handshake(**wrong_host, **server));
  EXPECT_TRUE((*wrong_host)->certificate_rejected());

  // This fails while the client is being set up, before any handshake, so no server is needed.
  EXPECT_EQ(TlsSession::client(
                {"localhost", ClientTrust::HostKind::dns_name, (folder_ / "no such file").string()})
                .error(),
            ClientSetupError::ca_file_unreadable);
}

}  // namespace
}  // namespace quorvel::relay_tls
