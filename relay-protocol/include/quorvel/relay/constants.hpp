#pragma once
// The fixed numbers and texts of the relay protocol, shared by the relay and its clients.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quorvel::relay {

// The one path the relay upgrades, and the protocol named in Upgrade.
inline constexpr std::string_view kUpgradePath = "/quorvel-relay";
inline constexpr std::string_view kUpgradeProtocol = "quorvel-relay/2";

// An upgrade request, headers and all, is at most this many bytes and arrives within
// kUpgradeTimeout of the TCP accept (the TLS handshake included).
inline constexpr std::size_t kMaxUpgradeRequestBytes = 4096;
inline constexpr std::chrono::seconds kUpgradeTimeout{5};

// Frames: 1 type byte, 4 length bytes (big-endian), then the payload.
inline constexpr std::size_t kFrameHeaderBytes = 5;
inline constexpr std::size_t kMaxPayloadBytes = 65536;

inline constexpr std::size_t kKeyBytes = 32;
inline constexpr std::size_t kSignatureBytes = 64;
inline constexpr std::size_t kChallengeBytes = 32;
// A datagram rides after a 32-byte key inside one payload.
inline constexpr std::size_t kMaxDatagramBytes = kMaxPayloadBytes - kKeyBytes;

// What a client signs: these 25 bytes (no NUL), the challenge, then the channel binding of
// the TLS connection it answers on.
inline constexpr std::string_view kChallengeContext = "quorvel-relay/2 challenge";
static_assert(kChallengeContext.size() == 25);
// The channel binding: the TLS exporter (RFC 8446 section 7.5) with this label, an empty
// context and this many bytes, as RFC 9266's "tls-exporter" binding has it. Another
// relay's connection has another value, so a relay in the middle cannot pass a proof on.
inline constexpr std::string_view kChannelBindingLabel = "EXPORTER-Channel-Binding";
inline constexpr std::size_t kChannelBindingBytes = 32;

// A client answers the challenge within this time or is refused.
inline constexpr std::chrono::seconds kClientAuthTimeout{5};
// Each side sends a KeepAlive after this long without sending anything.
inline constexpr std::chrono::seconds kKeepAliveInterval{15};
// The relay drops a client it has heard nothing from for this long.
inline constexpr std::chrono::seconds kRelayIdleTimeout{60};
// A client reconnects when it has heard nothing from the relay for this long.
inline constexpr std::chrono::seconds kClientIdleTimeout{45};

// The relay's bounds per client.
inline constexpr std::size_t kDefaultMaxClients = 10000;
inline constexpr std::size_t kMaxQueueBytes = 1024 * 1024;
inline constexpr std::chrono::seconds kStalledQueueLimit{5};
inline constexpr std::uint64_t kDefaultRateBytesPerSecond = 8 * 1024 * 1024;
inline constexpr std::uint64_t kRateBurstBytes = 1024 * 1024;
// A client hears PeerGone for one key at most this often.
inline constexpr std::chrono::seconds kPeerGoneInterval{1};

}  // namespace quorvel::relay
