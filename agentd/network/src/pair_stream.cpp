#include "agentd/network/pair_stream.hpp"

#include "agentd/network/stream_errors.hpp"

namespace agentd::network {

quorvel::rt::Task<agentd::types::Result<>> pair_stream(SendHalf&, FrameReceiver&,
                                                     std::shared_ptr<agentd::Daemon>, std::string,
                                                     wyr_protocol::StreamOpen, std::uint32_t,
                                                     quorvel::rt::Clock&) {
  co_return std::unexpected(unsupported_stream_kind());
}

}  // namespace agentd::network
