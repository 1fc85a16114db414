#pragma once
// Two endpoints on loopback and a way to run coroutines against them from a test.

#include <asio/experimental/awaitable_operators.hpp>

#include <future>
#include <optional>
#include <string>

#include "quorvel/peer/endpoint.hpp"
#include "quorvel/rt/run_task.hpp"
#include "quorvel/rt/runtime.hpp"

namespace quorvel::peer::testing {

inline constexpr const char* test_alpn = "agent-tessel/1";

// A fault that escaped the task fails the test on this thread.
template <class T>
T run(rt::Runtime& runtime, rt::Task<T> task) {
  return rt::block_on(asio::make_strand(runtime.executor()), std::move(task), "test",
                      rt::EscapedException::rethrown);
}

inline SecretKey key_from(std::uint8_t fill) {
  SecretKey::Bytes seed{};
  seed.fill(fill);
  return SecretKey(seed);
}

// A builder for a test endpoint of `key` that accepts the test protocol.
inline Builder test_builder(const SecretKey& key, const TransportConfig& transport = {}) {
  Builder builder = Builder::empty();
  builder.default_preset().secret_key(key).alpns({test_alpn}).transport(transport);
  return builder;
}

inline Endpoint bind_endpoint(rt::Runtime& runtime, const Builder& builder) {
  auto endpoint = builder.bind(runtime.executor());
  if (!endpoint) throw std::runtime_error(endpoint.error().message);
  return *endpoint;
}

inline Endpoint bind_endpoint(rt::Runtime& runtime, const SecretKey& key,
                              std::vector<std::string> alpns = {test_alpn},
                              const TransportConfig& transport = {}) {
  Builder builder = test_builder(key, transport);
  builder.alpns(std::move(alpns));
  return bind_endpoint(runtime, builder);
}

// The loopback address of the endpoint's IPv4 socket.
inline SocketAddress loopback_of(const Endpoint& endpoint) {
  for (const auto& bound : endpoint.bound_sockets()) {
    if (bound.family() == AddressFamily::ipv4)
      return SocketAddress(asio::ip::address_v4::loopback(), bound.port());
  }
  throw std::runtime_error("no IPv4 socket");
}

// Accepts one incoming connection and completes its handshake.
inline rt::Task<Result<Connection>> accept_one(
    Endpoint endpoint, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto incoming = co_await endpoint.accept();
  if (!incoming) co_return std::unexpected(EndpointError::endpoint_closed());
  auto connecting = incoming->accept();
  if (!connecting) co_return std::unexpected(connecting.error());
  co_return co_await connecting->handshake(limit);
}

// `client` dials `server` at `address` (the server's own, or a relay's in front of it);
// the server's connection first, then the client's.
inline std::pair<Connection, Connection> connect_through(rt::Runtime& runtime, Endpoint server,
                                                         Endpoint client, SocketAddress address) {
  using namespace asio::experimental::awaitable_operators;
  auto [accepted, dialled] = run(
      runtime,
      [](Endpoint server, Endpoint client,
         SocketAddress address) -> rt::Task<std::tuple<Result<Connection>, Result<Connection>>> {
        auto [a, d] =
            co_await (accept_one(server) &&
                      client.connect(server.id(), address, test_alpn, std::chrono::seconds(5)));
        co_return std::make_tuple(std::move(a), std::move(d));
      }(server, client, address));
  if (!accepted || !dialled) throw std::runtime_error("handshake failed");
  return {std::move(*accepted), std::move(*dialled)};
}

}  // namespace quorvel::peer::testing

namespace quorvel::peer::testing {

// Two endpoints and one established connection between them.
struct ConnectedPair {
  explicit ConnectedPair(const TransportConfig& transport = {})
      : server(bind_endpoint(runtime, key_from(1), {test_alpn}, transport)),
        client(bind_endpoint(runtime, key_from(2), {test_alpn}, transport)) {
    std::tie(server_connection, client_connection) =
        connect_through(runtime, server, client, loopback_of(server));
  }
  ~ConnectedPair() {
    server_connection = {};
    client_connection = {};
    run(runtime, client.close());
    run(runtime, server.close());
  }

  rt::Runtime runtime;
  Endpoint server;
  Endpoint client;
  Connection server_connection;
  Connection client_connection;
};

}  // namespace quorvel::peer::testing
