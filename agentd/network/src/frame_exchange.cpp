/*
 * Holds the error constructor shared by the network code, the errors of frame transfer, the stall
 * timer and the builder of successful RPC responses.
 */
#include "agentd/network/frame_exchange.hpp"

namespace agentd::network {

TesselError error(std::string_view code, std::string_view message) {
  return TesselError::create(code, message);
}

TesselError stream_timed_out() {
  return error("timeout", "Stream timed out.");
}
TesselError malformed_frame() {
  return error("protocol_error", "Malformed or incomplete frame.");
}
TesselError peer_not_receiving() {
  return error("timeout", "Peer is not receiving data.");
}
TesselError could_not_send_frame() {
  return error("network_error", "Could not send frame.");
}

namespace detail {

// Reads last_progress afresh each round, so progress made during a sleep moves the deadline and
// leads to another sleep. The clock and the referenced time point must outlive this task.
quorvel::rt::Task<> wait_for_stall(quorvel::rt::Clock& clock,
                                   const quorvel::rt::Clock::time_point& last_progress) {
  for (;;) {
    const auto deadline = last_progress + kWriteLimit;
    if (clock.now() >= deadline) co_return;
    co_await clock.sleep_until(deadline);
  }
}

}  // namespace detail

wyr_protocol::Frame success(std::string rpc_id, std::string body_json) {
  return wyr_protocol::RpcResponse{std::move(rpc_id), std::move(body_json), "", ""};
}

}  // namespace agentd::network
