#pragma once
// The two bounded channels into the actor (capacity 16, senders wait for room) and the
// bell that wakes it when either receives something.

#include <asio/experimental/concurrent_channel.hpp>

#include "quorvel/rt/task.hpp"

namespace veyra::netmon::actor {

enum class NetworkMessage { Change };
enum class ActorMessage { NetworkChange };

struct Mailbox {
  explicit Mailbox(asio::any_io_executor executor)
      : route(executor, kCapacity), actor(executor, kCapacity), bell(executor, 1) {}

  static constexpr std::size_t kCapacity = 16;
  asio::experimental::concurrent_channel<void(asio::error_code, NetworkMessage)> route;
  asio::experimental::concurrent_channel<void(asio::error_code, ActorMessage)> actor;
  asio::experimental::concurrent_channel<void(asio::error_code, bool)> bell;

  // Wait for room; false once the actor is gone.
  quorvel::rt::Task<bool> send_change() {
    auto [error] =
        co_await route.async_send(asio::error_code{}, NetworkMessage::Change, quorvel::rt::nothrow);
    if (error) co_return false;
    bell.try_send(asio::error_code{}, true);
    co_return true;
  }
  quorvel::rt::Task<bool> send_network_change() {
    auto [error] = co_await actor.async_send(asio::error_code{}, ActorMessage::NetworkChange,
                                             quorvel::rt::nothrow);
    if (error) co_return false;
    bell.try_send(asio::error_code{}, true);
    co_return true;
  }
  void close() {
    route.close();
    actor.close();
    bell.close();
  }
};

}  // namespace veyra::netmon::actor
