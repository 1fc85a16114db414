#include "connection.hpp"

#include <algorithm>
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

// Completes once the connection's place has gone to another, or when the wait is cancelled.
Task<> wait_ended(PlaceSignal& signal) {
  for (;;) {
    const auto seen = signal.changed.generation();
    if (signal.ended) co_return;
    if (co_await signal.changed.wait_changed(seen)) co_return;  // cancelled
  }
}

// Reads the request within the read limit, which is shorter while the listener is full.
// True when the request is to be answered: it is whole, or the limit, the device's end of
// sending or the loss of the place ended it; false at the stop.
Task<bool> read_within_limits(tcp::socket& socket, std::string& received, ConnectionSlot& slot,
                              quorvel::rt::Clock::time_point accepted_at) {
  using namespace asio::experimental::awaitable_operators;
  const Limits& limits = slot.state().setup.limits;
  quorvel::rt::Clock& clock = *slot.state().setup.clock;
  ListenerStop& stop = *slot.state().setup.stop;
  for (;;) {
    const auto seen = slot.signal().changed.generation();
    if (slot.signal().ended) co_return true;
    const auto limit = slot.state().full() ? std::min(limits.read_limit, limits.busy_read_limit)
                                           : limits.read_limit;
    const auto left = accepted_at + limit - clock.now();
    if (left <= quorvel::rt::Clock::duration::zero()) co_return true;
    // Reading again after a change goes on from what was read: the read is cancel-safe.
    auto reading = quorvel::rt::with_timeout(
        clock, left, read_request_bytes(socket, received, limits.max_request_bytes));
    auto changed = slot.signal().changed.wait_changed(seen);
    auto stopped = stop.wait_requested();
    auto outcome = co_await (std::move(reading) || std::move(changed) || std::move(stopped));
    if (outcome.index() == 0) co_return true;
    if (outcome.index() == 2) co_return false;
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
  if (!co_await read_within_limits(socket, received, slot, accepted_at)) {
    // A request cut short by the stop is not the device's fault: no answer claims it was.
    socket.close(ignored);
    co_return;
  }

  slot.state().set_phase(slot.place(), PlacePhase::answering);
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
  slot.state().set_phase(slot.place(), PlacePhase::lingering);
  if (!slot.signal().ended) {
    // Ends early when the place goes to another address, or at the stop.
    auto lingering = quorvel::rt::with_timeout(clock, setup.limits.linger, drain(socket));
    auto ended = wait_ended(slot.signal());
    auto stopped = stop.wait_requested();
    co_await (std::move(lingering) || std::move(ended) || std::move(stopped));
  }
  socket.close(ignored);
}

}  // namespace agentd::pair_http
