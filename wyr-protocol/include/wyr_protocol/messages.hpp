#pragma once
// The seven messages of the peer protocol, as plain values. Field names and
// numbers follow the wire encoding (see codec.hpp); strings hold UTF-8 text,
// `IoFrame::data` holds raw bytes.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "wyr_protocol/frame_error.hpp"

namespace wyr_protocol {

// The largest frame length L (type byte plus payload) either side may send.
inline constexpr std::uint32_t kMaxFrameBytes = 1'048'576;

// The QUIC application protocol both sides name when they connect.
inline constexpr const char* kAlpn = "agent-tessel/1";

// The major protocol version this host speaks; it sends minor 0.
inline constexpr std::uint32_t kProtocolMajor = 1;

// Values of `StreamOpen::kind`.
enum class StreamKind : std::int32_t { Rpc = 1, Pairing = 2, ProcessIo = 3 };

// Values of `IoFrame::channel` and `IoFrame::affected_channel`.
enum class IoChannel : std::int32_t { Stdin = 0, Stdout = 1, Stderr = 2, Loss = 3, Exit = 4 };

struct Hello {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::string instance_id;
  std::uint32_t max_frame_bytes = 0;

  // Accepts the peer's Hello and gives the frame limit to use from now on:
  // min(max_frame_bytes, kMaxFrameBytes). Refuses (HelloRejected) unless major is
  // exactly 1, instance_id holds 1 to 128 bytes and max_frame_bytes is at least 1024.
  static std::expected<std::uint32_t, FrameError> negotiate(const Hello& peer);

  bool operator==(const Hello&) const = default;
};

struct IoResume {
  std::uint64_t stdout_offset = 0;
  std::uint64_t stderr_offset = 0;
  std::string previous_lease_id;
  bool operator==(const IoResume&) const = default;
};

struct StreamOpen {
  std::int32_t kind = 0;
  std::string process_id;
  std::string generation;
  std::uint64_t cursor = 0;
  std::optional<IoResume> resume;  // a present, all-default value is still written
  bool record_framed = false;
  bool operator==(const StreamOpen&) const = default;
};

struct PairRequest {
  std::string session_id;
  std::string token;
  std::string name;
  bool operator==(const PairRequest&) const = default;
};

struct RpcRequest {
  std::string rpc_id;
  std::string method;
  std::string body_json;
  std::uint32_t timeout_ms = 0;
  bool operator==(const RpcRequest&) const = default;
};

struct RpcResponse {
  std::string rpc_id;
  std::string body_json;
  std::string error_code;
  std::string error_message;
  bool operator==(const RpcResponse&) const = default;
};

struct IoFrame {
  std::int32_t channel = 0;
  std::string data;  // raw bytes
  std::uint64_t cursor = 0;
  std::uint64_t offset = 0;
  std::uint64_t lost_bytes = 0;
  std::optional<std::int32_t> exit_code;  // written whenever present, 0 included
  std::int32_t affected_channel = 0;
  bool operator==(const IoFrame&) const = default;
};

struct ProtocolError {
  std::string code;
  std::string message;
  bool operator==(const ProtocolError&) const = default;
};

}  // namespace wyr_protocol
