#pragma once
// Relay frames: their types, the bytes of each one, the reading of their payloads, and
// which frames each side takes in which phase. Pure functions, no I/O.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/relay/constants.hpp"

namespace quorvel::relay {

using PublicKey = std::array<std::uint8_t, kKeyBytes>;
using Signature = std::array<std::uint8_t, kSignatureBytes>;
using Challenge = std::array<std::uint8_t, kChallengeBytes>;
using ChannelBinding = std::array<std::uint8_t, kChannelBindingBytes>;
using Bytes = std::vector<std::uint8_t>;

enum class FrameType : std::uint8_t {
  challenge = 0x01,
  client_auth = 0x02,
  accepted = 0x03,
  refused = 0x04,
  send_datagram = 0x10,
  recv_datagram = 0x11,
  peer_gone = 0x12,
  keep_alive = 0x20,
};

// The type of a type byte, or nothing for a byte no frame has.
std::optional<FrameType> frame_type(std::uint8_t byte);
std::string_view frame_type_name(FrameType type);

// Every way a peer's frames can break the protocol; each ends the connection.
enum class FrameError {
  payload_too_large,  // a length over kMaxPayloadBytes
  unknown_type,       // a type byte no frame has
  bad_payload,        // a payload of the wrong size for its type
  out_of_phase,       // a frame the receiver does not take at this point
};
std::string_view describe(FrameError error);

struct Frame {
  FrameType type;
  Bytes payload;
  bool operator==(const Frame&) const = default;
};

// The whole frame as bytes. The payload must be at most kMaxPayloadBytes (asserted: our
// own code builds every frame).
Bytes encode_frame(FrameType type, std::span<const std::uint8_t> payload);
// Appends the frame's bytes to `out`, for writers that batch frames.
void append_frame(Bytes& out, FrameType type, std::span<const std::uint8_t> payload);

Bytes encode_challenge(const Challenge& challenge);
Bytes encode_client_auth(const PublicKey& key, const Signature& signature);
Bytes encode_accepted();
// The reason is cut to the payload limit at a character boundary.
Bytes encode_refused(std::string_view reason);
// `datagram` must be 1..kMaxDatagramBytes (asserted).
Bytes encode_send_datagram(const PublicKey& destination, std::span<const std::uint8_t> datagram);
Bytes encode_recv_datagram(const PublicKey& source, std::span<const std::uint8_t> datagram);
Bytes encode_peer_gone(const PublicKey& key);
Bytes encode_keep_alive();

// Payload readers: the payload of a frame of that type, or bad_payload. The spans of an
// AddressedDatagram point into the payload given.
struct ClientAuth {
  PublicKey key;
  Signature signature;
};
struct AddressedDatagram {
  PublicKey key;  // the destination of a SendDatagram, the source of a RecvDatagram
  std::span<const std::uint8_t> datagram;
};
std::expected<Challenge, FrameError> read_challenge(std::span<const std::uint8_t> payload);
std::expected<ClientAuth, FrameError> read_client_auth(std::span<const std::uint8_t> payload);
std::expected<AddressedDatagram, FrameError> read_datagram(std::span<const std::uint8_t> payload);
std::expected<PublicKey, FrameError> read_peer_gone(std::span<const std::uint8_t> payload);
// Refused's reason as text (ill-formed UTF-8 is kept as it came; only a log shows it).
std::string read_refused(std::span<const std::uint8_t> payload);
// Accepted and KeepAlive carry nothing.
std::expected<void, FrameError> read_empty(std::span<const std::uint8_t> payload);

// The phases of a connection after the 101 answer, as each side sees them.
enum class RelayPhase {
  awaiting_client_auth,  // the relay sent its Challenge
  registered,            // the relay sent Accepted
};
enum class ClientPhase {
  awaiting_challenge,  // the client read the 101 answer
  awaiting_verdict,    // the client sent ClientAuth
  registered,          // the client read Accepted
};
// Whether the relay takes a frame of `type` from a client in `phase` (out_of_phase when
// not). ClientAuth is the only answer to Challenge; SendDatagram and KeepAlive come after.
bool relay_takes(RelayPhase phase, FrameType type);
// Whether a client takes a frame of `type` from the relay in `phase`.
bool client_takes(ClientPhase phase, FrameType type);

}  // namespace quorvel::relay
