#pragma once
// A daemon with a running peer service on loopback, client endpoints to reach it, and
// stream handlers that show what the service hands them.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <thread>

#include "agentd/network/network_server.hpp"
#include "agentd/store/store.hpp"
#include "daemon_fixture.hpp"
#include "quorvel/peer/endpoint.hpp"
#include "quorvel/sys/testing.hpp"

namespace agentd::network::service_testing {

using namespace std::chrono_literals;
using quorvel::peer::Connection;
using quorvel::peer::ConnectionClose;
using quorvel::peer::Endpoint;
using quorvel::peer::SecretKey;
using quorvel::rt::Task;
using quorvel::sys::testing::eventually;

// How long the service may take to show a change in real time.
inline constexpr std::chrono::milliseconds kServiceSettles = 5s;

inline SecretKey key_from(std::uint8_t fill) {
  SecretKey::Bytes seed{};
  seed.fill(fill);
  return SecretKey(seed);
}

inline std::string device_of(const SecretKey& key) {
  return key.public_key().to_text();
}

// Reads the stream to its end, then answers "served DEVICE" and succeeds.
inline StreamHandler echo_device_handler(std::shared_ptr<std::atomic<int>> calls = nullptr) {
  return [calls](quorvel::peer::SendStream& send, quorvel::peer::RecvStream& recv,
                 std::shared_ptr<Daemon>, std::string device_id,
                 std::shared_ptr<RateLimit>) -> Task<types::Result<>> {
    if (calls) ++*calls;
    auto reading = recv.read_to_end(1 << 20);
    auto read = co_await std::move(reading);
    if (!read) co_return types::fail("network_error", "Input stream closed.");
    const std::string answer = "served " + device_id;  // outlives the lazy write task
    auto writing = send.write(answer);
    (void)co_await std::move(writing);
    co_return types::Result<>{};
  };
}

class PeerServiceTest : public agentd::testing::DaemonTest {
 protected:
  void TearDown() override {
    for (auto& client : clients_) await(client.close());
    clients_.clear();
    stop();
    DaemonTest::TearDown();
  }

  types::Result<NetworkServer> start_server(StreamHandler handler = echo_device_handler(),
                                            tessel_network::PeerNetwork network = {},
                                            RelayUse relays = RelayUse::enabled) {
    daemon();
    NetworkOptions options;
    options.stream_handler = std::move(handler);
    return await(NetworkServer::start_with_network(daemon_, key_from(0xA0), std::move(network),
                                                   relays, std::move(options)));
  }
  void start(StreamHandler handler = echo_device_handler()) {
    auto started = start_server(std::move(handler));
    ASSERT_TRUE(started) << started.error().message;
    server_.emplace(std::move(*started));
  }
  void stop() {
    if (!server_) return;
    await(NetworkServer::shutdown(std::move(*server_)));
    server_.reset();
  }

  quorvel::peer::SocketAddress host_address() const {
    for (const auto& bound : server_->endpoint.bound_sockets()) {
      if (bound.family() == quorvel::peer::AddressFamily::ipv4) {
        return quorvel::peer::SocketAddress(asio::ip::address_v4::loopback(), bound.port());
      }
    }
    ADD_FAILURE() << "no IPv4 socket";
    return {};
  }

  Endpoint& client(const SecretKey& key) {
    auto bound = quorvel::peer::Builder::empty()
                     .default_preset()
                     .secret_key(key)
                     .alpns({kProtocol})
                     .bind(runtime_->executor());
    EXPECT_TRUE(bound);
    clients_.push_back(std::move(*bound));
    return clients_.back();
  }

  quorvel::peer::Result<Connection> connect(Endpoint& from) {
    return await(from.connect(server_->endpoint.id(), host_address(), kProtocol, 5s),
                 "the end of a dial");
  }

  void pair(const SecretKey& key) {
    const std::vector<std::string> permissions = {"view"};
    ASSERT_TRUE(daemon().store().grant(device_of(key), "phone", permissions));
  }

  // The device as the daemon's views show it: its connection and path kind.
  // Pairs `key`'s device and connects it; the connection once the host shows it online.
  quorvel::peer::Result<Connection> connect_paired(const SecretKey& key) {
    pair(key);
    auto connection = connect(client(key));
    if (connection) {
      EXPECT_TRUE(shown_as(key, "online"));
    }
    return connection;
  }
  // Waits until the host's view of `key`'s device is `status`.
  bool shown_as(const SecretKey& key, const std::string& status) {
    return eventually([&] { return device_view(device_of(key)).first == status; }, kServiceSettles);
  }

  std::pair<std::string, std::optional<std::string>> device_view(const std::string& device_id) {
    std::lock_guard lock(daemon().hub().state_lock());
    auto devices = daemon().devices_unlocked();
    if (devices) {
      for (const auto& device : *devices) {
        if (device.device_id == device_id) return {device.connection, device.path_kind};
      }
    }
    return {"absent", std::nullopt};
  }

  // Opens a stream, sends `text` and finishes; the answer up to the stream's end.
  quorvel::peer::Result<std::string> exchange(Connection& connection, std::string text) {
    return await(
        [](Connection connection, std::string text) -> Task<quorvel::peer::Result<std::string>> {
          auto opening = connection.open_bi();
          auto stream = co_await std::move(opening);
          if (!stream) co_return std::unexpected(stream.error());
          auto writing = stream->send.write(text);
          if (auto written = co_await std::move(writing); !written)
            co_return std::unexpected(written.error());
          (void)stream->send.finish();
          auto reading = stream->recv.read_to_end(4 << 20);
          co_return co_await std::move(reading);
        }(connection, std::move(text)),
        "the end of a stream's answer");
  }

  // Opens a stream and sends `text` without finishing it: the echo handler serves it until
  // the device ends it, as a pairing stream waits for the user's answer.
  quorvel::peer::Result<quorvel::peer::BiStream> hold_stream(Connection& connection,
                                                             std::string text) {
    return await(
        [](Connection connection,
           std::string text) -> Task<quorvel::peer::Result<quorvel::peer::BiStream>> {
          auto opening = connection.open_bi();
          auto opened = co_await std::move(opening);
          if (!opened) co_return opened;
          auto writing = opened->send.write(text);
          if (auto written = co_await std::move(writing); !written)
            co_return std::unexpected(written.error());
          co_return opened;
        }(connection, std::move(text)),
        "the opening of a held stream");
  }

  ConnectionClose closed(Connection& connection) {
    return await(connection.closed(), "the close of the device's connection");
  }

  static ConnectionClose by_host(std::uint64_t code, std::string reason) {
    return ConnectionClose{ConnectionClose::Origin::peer, ConnectionClose::Kind::application, code,
                           std::move(reason)};
  }

  std::optional<NetworkServer> server_;
  std::deque<Endpoint> clients_;
};

}  // namespace agentd::network::service_testing
