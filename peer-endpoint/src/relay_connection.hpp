#pragma once
// One connection to a relay, from the TCP connect to its loss: the name resolved, TCP,
// TLS, the upgrade and the signed challenge (establish), then datagrams both ways and
// keep-alives until either side ends it (serve). The client's retry loop makes one per
// attempt.
//
// Runs on its client's strand; `state` outlives it.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/ip/tcp.hpp>

#include "relay_client_state.hpp"
#include "relay_session.hpp"
#include "relay_tls.hpp"

namespace quorvel::peer::detail {

class RelayConnection : public RelaySession::Events {
 public:
  explicit RelayConnection(RelayClient::State& state);

  // Up to the relay's Accepted; nothing when registered.
  rt::Task<std::optional<Failure>> establish();
  // Serves the registered connection until it is lost.
  rt::Task<Failure> serve();
  // Where establish() is (resolving, connecting to an address, ...), with the last setback
  // on the way there (one address family that did not resolve, a refused TCP connect):
  // what a set-up that ran out of time says beside its error.
  std::string progress() const;

  // The session's own phase tells the client.
  void registered() override {}
  void datagram(const PublicKey& from, std::span<const std::uint8_t> bytes) override;
  void peer_gone(const PublicKey& key) override;

 private:
  static constexpr std::size_t read_bytes = 64 * 1024;

  const std::string& url() const { return s_.settings.config.url; }
  rt::Task<std::expected<std::vector<asio::ip::tcp::endpoint>, Failure>> resolve();
  rt::Task<std::optional<Failure>> flush();
  rt::Task<std::optional<Failure>> send_plain(std::span<const std::uint8_t> bytes);
  rt::Task<std::optional<Failure>> read_cipher();
  std::optional<Failure> take_plain();
  EndpointError lost_or_unreachable() const;
  rt::Task<Failure> reader();
  rt::Task<Failure> writer();
  rt::Task<Failure> keeper();

  RelayClient::State& s_;
  asio::ip::tcp::socket socket_;
  std::unique_ptr<RelayTls> tls_;
  RelaySession session_;
  std::array<std::uint8_t, read_bytes> buffer_{};
  std::vector<std::uint8_t> cipher_out_;
  std::vector<std::uint8_t> plain_in_;
  rt::Clock::time_point last_heard_{};
  rt::Clock::time_point last_sent_{};
  std::string step_ = "starting";
  std::string setback_;
};

}  // namespace quorvel::peer::detail
