#pragma once
// One peer stream from its opening to its end: the Hello exchange and frame-limit
// agreement, the StreamOpen, then the stream of the kind it names. An RPC stream serves
// requests one after another, each under its deadline, until a step fails.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "agentd/daemon/daemon.hpp"
#include "agentd/network/rate_limit.hpp"
#include "agentd/network/stream_halves.hpp"
#include "agentd/types/error.hpp"
#include "quorvel/rt/clock.hpp"
#include "quorvel/rt/task.hpp"

namespace agentd::network {

inline constexpr std::chrono::seconds kOpeningReadLimit{8};
inline constexpr std::chrono::seconds kRequestReadLimit{60};
inline constexpr std::chrono::milliseconds kShortestDeadline{100};
inline constexpr std::chrono::milliseconds kLongestDeadline{30'000};
inline constexpr std::size_t kMaxRpcIdBytes = 128;
inline constexpr std::size_t kMaxMethodBytes = 64;
inline constexpr std::size_t kMaxProcessIdentityBytes = 256;

// Serves the stream whose halves are `send` and `receive` for `device_id`, drawing a
// token from `rate_limit` for every RPC request. Time comes from the daemon's clock.
// Yields nothing when the stream's work is done, or the error the caller sends as the
// stream's last frame (send_protocol_error) before it finishes the stream. The halves
// and the limiter outlive the call. Call it on a strand: its reads race time limits.
quorvel::rt::Task<agentd::types::Result<>> stream_inner(SendHalf& send, ReceiveHalf& receive,
                                                        std::shared_ptr<agentd::Daemon> daemon,
                                                        std::string device_id,
                                                        RateLimit& rate_limit);

// The request's deadline: `timeout_ms` raised to 100 or lowered to 30,000 milliseconds.
std::chrono::milliseconds rpc_deadline(std::uint32_t timeout_ms);

// Writes `error` as a ProtocolError frame under the largest frame limit.
quorvel::rt::Task<agentd::types::Result<>> send_protocol_error(SendHalf& send,
                                                               agentd::types::TesselError error,
                                                               quorvel::rt::Clock& clock);

}  // namespace agentd::network
