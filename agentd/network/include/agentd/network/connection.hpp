#pragma once
// Serving one peer connection: the handshake, the device's registration as connected,
// its authorization re-checked on every daemon event and every second, the reported
// network path, and the device's streams under the stream and rate limits.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "agentd/daemon/daemon.hpp"
#include "agentd/network/admission.hpp"
#include "agentd/network/notices.hpp"
#include "agentd/network/rate_limit.hpp"
#include "agentd/network/slots.hpp"
#include "agentd/types/error.hpp"
#include "quorvel/peer/connection.hpp"
#include "quorvel/rt/task.hpp"

namespace agentd::network {

inline constexpr std::size_t kMaxStreamsPerConnection = 8;
inline constexpr std::chrono::seconds kHandshakeLimit{8};
// The handshake's limit while kHandshakePressure handshakes or more are under way: a
// handshake that is left unfinished then holds its place for less time.
inline constexpr std::chrono::seconds kPressedHandshakeLimit{2};
inline constexpr std::size_t kHandshakePressure = 8;
inline constexpr std::chrono::seconds kTickPeriod{1};
// How long a device that is not paired may stay connected (to pair, for instance).
inline constexpr std::chrono::seconds kUnregisteredLifetime{130};
// How long a device that is not paired may stay connected with no stream open: one that
// pairs keeps its pairing stream open until it is approved.
inline constexpr std::chrono::seconds kUnregisteredIdleLimit{10};
// The last frame of a failed stream is written under this limit, whatever the stream
// negotiated, so that the error always fits.
inline constexpr std::uint32_t kErrorFrameLimit = 1048576;
// How long a finished stream waits for the device to end its side, so that its last
// frame is delivered before the stream's receive half goes.
inline constexpr std::chrono::seconds kStreamLinger{2};

// Application close codes and reasons the host puts on a connection.
inline constexpr std::uint64_t kLimitCloseCode = 1;
inline constexpr std::string_view kStreamLimitReason = "stream limit";
inline constexpr std::string_view kRequestLimitReason = "request limit";
inline constexpr std::uint64_t kEndedCloseCode = 0;
inline constexpr std::string_view kEndedReason = "connection ended";
// The stream reset code of a stream whose task was aborted with its connection.
inline constexpr std::uint64_t kAbortedStreamCode = 0;

// Serves one accepted stream to its end: the stream opening, then RPC, pairing or
// process I/O. A failure it returns reaches the peer as the stream's last frame.
// Runs on a strand; the halves live until the returned task has ended.
using StreamHandler = std::function<quorvel::rt::Task<types::Result<>>(
    quorvel::peer::SendStream& send, quorvel::peer::RecvStream& recv,
    std::shared_ptr<Daemon> daemon, std::string device_id, std::shared_ptr<RateLimit> rate_limit)>;

// The number of registered connections of each device, shared by the connections of
// one accept loop. An entry exists only while its count is at least 1. The lock comes
// before every daemon lock: it is held across Daemon::set_device_connected, so a
// registration and an unregistration of one device cannot interleave.
struct ConnectionCounts {
  std::mutex mutex;
  std::map<std::string, unsigned> by_device;

  unsigned count(const std::string& device_id) {
    std::lock_guard lock(mutex);
    auto it = by_device.find(device_id);
    return it == by_device.end() ? 0 : it->second;
  }
};

// Owns one connection's registration. Dropping it closes the connection with code 0
// and "connection ended" (the first close wins, so an earlier limit close stays) and
// marks the device disconnected when this was its last registered connection.
class ConnectionGuard {
 public:
  ConnectionGuard(quorvel::peer::Connection connection, std::string device_id,
                  std::shared_ptr<Daemon> daemon, std::shared_ptr<ConnectionCounts> counts);
  ~ConnectionGuard();
  ConnectionGuard(const ConnectionGuard&) = delete;
  ConnectionGuard& operator=(const ConnectionGuard&) = delete;

  // Counts this connection and marks the device connected, once, when the device is
  // authorized; otherwise (or on a store failure) nothing changes.
  void register_device();
  bool registered() const { return registered_; }

 private:
  quorvel::peer::Connection connection_;
  std::string device_id_;
  std::shared_ptr<Daemon> daemon_;
  std::shared_ptr<ConnectionCounts> counts_;
  bool registered_ = false;
};

// "relay", "direct" or "unknown": the kind of the connection's selected path.
std::string_view path_kind(const quorvel::peer::Connection& connection);

// What the connections of one accept loop share.
struct AcceptShared {
  std::shared_ptr<Daemon> daemon;
  std::shared_ptr<ConnectionCounts> counts;
  std::shared_ptr<Admission> admission;
  std::shared_ptr<Notices> notices;
  StreamHandler handler;
};

// One connection task, from the handshake to the guard's drop; holds `place` to its end.
// Run it on a strand. Reports nothing to anyone but the notices.
quorvel::rt::Task<> serve_connection(quorvel::peer::Incoming incoming, Admission::Place place,
                                     AcceptShared shared);

// One stream task: runs `handler`, sends its failure as a ProtocolError frame, then
// finishes the sending half. Holds `slot` until then, and lingers at most kStreamLinger
// for the device to end its side. Run it on a strand.
quorvel::rt::Task<> serve_stream(quorvel::peer::BiStream stream, Slots::Permit slot,
                                 std::shared_ptr<Daemon> daemon, std::string device_id,
                                 std::shared_ptr<RateLimit> rate_limit, StreamHandler handler);

}  // namespace agentd::network
