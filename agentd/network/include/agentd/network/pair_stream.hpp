#pragma once
// A pairing stream, after the opening and its RPC acknowledgement were written: reads
// the device's PairRequest, submits it and answers until the request is decided.

#include <cstdint>
#include <memory>
#include <string>

#include "agentd/daemon/daemon.hpp"
#include "agentd/network/stream_halves.hpp"
#include "agentd/types/error.hpp"
#include "quorvel/rt/clock.hpp"
#include "quorvel/rt/task.hpp"
#include "wyr_protocol/messages.hpp"

namespace agentd::network {

// `send`, `receive` and `clock` outlive the call. `open` is the stream's StreamOpen
// (its process identity already checked against the size limits); `frame_limit` the
// negotiated limit for every frame. Yields nothing when the stream's work is done, or the
// error the caller sends as the stream's last frame. Call it on a strand.
quorvel::rt::Task<agentd::types::Result<>> pair_stream(SendHalf& send, FrameReceiver& receive,
                                                       std::shared_ptr<agentd::Daemon> daemon,
                                                       std::string device_id,
                                                       wyr_protocol::StreamOpen open,
                                                       std::uint32_t frame_limit,
                                                       quorvel::rt::Clock& clock);

}  // namespace agentd::network
