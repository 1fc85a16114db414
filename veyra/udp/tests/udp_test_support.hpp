#pragma once
// Shared pieces of the rebinding socket's tests: a runtime, loopback peers, waiting for a
// task under a limit, and the kernel's own way of killing a socket (ss -K).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "quorvel/rt/clock.hpp"
#include "quorvel/rt/run_task.hpp"
#include "quorvel/rt/runtime.hpp"
#include "quorvel/rt/timeout.hpp"
#include "quorvel/text/ip_endpoint.hpp"
#include "veyra/udp/udp_socket.hpp"

namespace veyra::udp::testing {

namespace rt = quorvel::rt;

inline Endpoint loopback(std::uint16_t port = 0) {
  return Endpoint(asio::ip::make_address("127.0.0.1"), port);
}

// Runs `task` on the runtime and waits for it at most 10 seconds (a test that hangs
// fails instead of blocking the suite).
template <class T>
std::optional<T> run_limited(rt::Runtime& runtime, rt::Task<T> task) {
  return rt::block_on(
      asio::make_strand(runtime.executor()),
      rt::with_timeout(rt::steady_clock(), std::chrono::seconds(10), std::move(task)), "test");
}

// Destroys the kernel socket bound to `address`, as an administrator would.
inline void kill_socket(const Endpoint& address) {
  std::string command =
      "ss -K -u -n -a src " + quorvel::text::endpoint_text(address) + " >/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// Receive buffers large enough for a coalesced read.
struct ReceiveBuffers {
  explicit ReceiveBuffers(std::size_t count = 4)
      : storage(count, std::vector<std::uint8_t>(65536)), meta(count) {
    for (auto& s : storage) spans.emplace_back(s);
  }
  std::vector<std::vector<std::uint8_t>> storage;
  std::vector<std::span<std::uint8_t>> spans;
  std::vector<RecvMeta> meta;
  std::string text(std::size_t i) const {
    return std::string(storage[i].begin(),
                       storage[i].begin() + static_cast<std::ptrdiff_t>(meta[i].len));
  }
};

inline std::span<const std::uint8_t> bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline Transmit datagram(const Endpoint& to, const std::string& text) {
  return Transmit{to, std::nullopt, bytes(text), std::nullopt, std::nullopt};
}

// Receives one datagram's text on `socket`.
inline rt::Task<Result<std::string>> receive_text(std::shared_ptr<UdpSocket> socket) {
  ReceiveBuffers buffers(1);
  auto n = co_await socket->recv_quic(buffers.spans, buffers.meta);
  if (!n) co_return std::unexpected(n.error());
  co_return buffers.text(0);
}

inline rt::Task<Result<>> send_text(std::shared_ptr<UdpSocket> socket, Endpoint to,
                                    std::string text) {
  UdpSender sender(socket);
  co_return co_await sender.send(datagram(to, text));
}

}  // namespace veyra::udp::testing

namespace veyra::udp::testing {

// A task started on the runtime now and finished later.
template <class T>
std::future<T> start(rt::Runtime& runtime, rt::Task<T> task) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  asio::co_spawn(asio::make_strand(runtime.executor()), std::move(task),
                 [promise](std::exception_ptr error, T value) {
                   if (error)
                     promise->set_exception(error);
                   else
                     promise->set_value(std::move(value));
                 });
  return future;
}

// The started task's result, or nullopt when it has not finished within 10 seconds.
template <class T>
std::optional<T> finish(std::future<T>& future) {
  if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return std::nullopt;
  return future.get();
}

}  // namespace veyra::udp::testing

namespace veyra::udp::testing {

// What `socket` receives of the `text` that `peer` sends to `address`, or a line saying
// why nothing came. The receive starts first; with `seen`, the send waits until the
// socket's first rebind attempt after it has ended (the receive's own rebind).
inline std::string received_from_peer(rt::Runtime& runtime, std::shared_ptr<UdpSocket> socket,
                                      std::shared_ptr<UdpSocket> peer, const Endpoint& address,
                                      const std::string& text,
                                      std::optional<std::uint64_t> seen = {}) {
  auto receiving = start(runtime, receive_text(socket));
  if (seen) {
    auto attempted = run_limited(runtime, socket->next_rebind_attempt(*seen));
    if (!attempted || *attempted) return "no rebind attempt";
  }
  auto sent = run_limited(runtime, send_text(peer, address, text));
  if (!sent || !*sent) return "the peer could not send";
  auto received = finish(receiving);
  if (!received) return "nothing received";
  if (!*received) return "receive failed: " + received->error().message;
  return **received;
}

}  // namespace veyra::udp::testing
