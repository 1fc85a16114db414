#include "connection.hpp"

#include <array>

#include "quorvel/rt/timeout.hpp"

namespace agentd::pair_http {
namespace {

using asio::ip::tcp;
using quorvel::rt::nothrow;
using quorvel::rt::Task;

// Reads into `received` until the request is whole, the size limit is reached or the
// device closes its side (or the read fails: what arrived is then the request).
// Cancel-safe: `received` holds exactly the bytes read when this returns or is cancelled.
Task<> read_request_bytes(tcp::socket& socket, std::string& received, std::size_t max_bytes) {
  while (received.size() < max_bytes && !request_complete(received)) {
    const std::size_t held = received.size();
    received.resize(max_bytes);
    auto [ec, read] = co_await socket.async_read_some(
        asio::buffer(received.data() + held, max_bytes - held), nothrow);
    received.resize(held + read);
    if (ec) co_return;
  }
}

Task<> write_all(tcp::socket& socket, const std::string& bytes) {
  co_await asio::async_write(socket, asio::buffer(bytes), nothrow);
}

// Reads and drops what the device still sends, until it closes its side.
Task<> drain(tcp::socket& socket) {
  std::array<char, 1024> scratch;
  for (;;) {
    auto [ec, read] = co_await socket.async_read_some(asio::buffer(scratch), nothrow);
    if (ec) co_return;
  }
}

}  // namespace

Task<> handle(tcp::socket socket, ConnectionSlot slot, quorvel::rt::Clock::time_point accepted_at) {
  using namespace asio::experimental::awaitable_operators;
  const ListenerSetup& setup = slot.state().setup;
  quorvel::rt::Clock& clock = *setup.clock;
  ListenerStop& stop = *setup.stop;
  std::error_code ignored;

  std::string received;
  received.reserve(setup.limits.max_request_bytes);
  const auto read_left = accepted_at + setup.limits.read_limit - clock.now();
  if (read_left > quorvel::rt::Clock::duration::zero()) {
    auto reading = quorvel::rt::with_timeout(
        clock, read_left, read_request_bytes(socket, received, setup.limits.max_request_bytes));
    auto stopped = stop.wait_requested();
    auto outcome = co_await (std::move(reading) || std::move(stopped));
    if (outcome.index() != 0) {
      // A request cut short by the stop is not the device's fault: no answer claims it was.
      socket.close(ignored);
      co_return;
    }
  }

  auto request = read_request(received);
  Answer answer;
  if (auto* body = std::get_if<PairBody>(&request)) {
    answer = answer_submission(co_await setup.submit(
        std::move(body->token), std::move(body->device_id), std::move(body->name)));
  } else {
    answer = std::get<Answer>(std::move(request));
  }

  const std::string response = http(answer);
  // A failed or late write is ignored: the connection is closed either way.
  co_await quorvel::rt::with_timeout(clock, setup.limits.write_limit, write_all(socket, response));

  socket.shutdown(tcp::socket::shutdown_send, ignored);
  auto lingering = quorvel::rt::with_timeout(clock, setup.limits.linger, drain(socket));
  auto stopped = stop.wait_requested();
  co_await (std::move(lingering) || std::move(stopped));
  socket.close(ignored);
}

}  // namespace agentd::pair_http
