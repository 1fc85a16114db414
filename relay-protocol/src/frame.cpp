/*
 * Turns relay messages into frame bytes and payloads back into values. Every encoder ends in
 * append_frame, the one place that writes the header, while the readers take a payload whose
 * header has already been removed and check its size before copying. The phase functions are
 * separate predicates that hold no state, so the caller tracks its phase and asks before acting on
 * a frame.
 */
#include "quorvel/relay/frame.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace quorvel::relay {

// Casting an unlisted byte is well defined because the enum has a fixed underlying type; such a
// byte matches no case and yields nothing. A new frame type must be added here too, or the decoder
// will refuse it as unknown.
std::optional<FrameType> frame_type(std::uint8_t byte) {
  switch (static_cast<FrameType>(byte)) {
    case FrameType::challenge:
    case FrameType::client_auth:
    case FrameType::accepted:
    case FrameType::refused:
    case FrameType::send_datagram:
    case FrameType::recv_datagram:
    case FrameType::peer_gone:
    case FrameType::keep_alive:
      return static_cast<FrameType>(byte);
  }
  return std::nullopt;
}

std::string_view frame_type_name(FrameType type) {
  switch (type) {
    case FrameType::challenge:
      return "Challenge";
    case FrameType::client_auth:
      return "ClientAuth";
    case FrameType::accepted:
      return "Accepted";
    case FrameType::refused:
      return "Refused";
    case FrameType::send_datagram:
      return "SendDatagram";
    case FrameType::recv_datagram:
      return "RecvDatagram";
    case FrameType::peer_gone:
      return "PeerGone";
    case FrameType::keep_alive:
      return "KeepAlive";
  }
  return "unknown";
}

std::string_view describe(FrameError error) {
  switch (error) {
    case FrameError::payload_too_large:
      // The number repeats kMaxPayloadBytes by hand, so the two must change together.
      return "frame payload over 65536 bytes";
    case FrameError::unknown_type:
      return "unknown frame type";
    case FrameError::bad_payload:
      return "frame payload of the wrong size";
    case FrameError::out_of_phase:
      return "frame out of its phase";
  }
  return "frame error";
}

void append_frame(Bytes& out, FrameType type, std::span<const std::uint8_t> payload) {
  assert(payload.size() <= kMaxPayloadBytes);
  const auto length = static_cast<std::uint32_t>(payload.size());
  // Where this frame starts: `out` may already hold earlier frames, which stay untouched.
  const std::size_t at = out.size();
  // Sized first and copied by hand: g++ 12 at -O3 warns of a bogus overflow when a range
  // insert of an empty payload is inlined.
  out.resize(at + kFrameHeaderBytes + payload.size());
  // Taken only after the resize, which may move the buffer and would leave an earlier pointer
  // dangling.
  std::uint8_t* frame = out.data() + at;
  frame[0] = static_cast<std::uint8_t>(type);
  // Big-endian, highest byte first: the largest payload, 65536 bytes, is written as 00 01 00 00.
  frame[1] = static_cast<std::uint8_t>(length >> 24);
  frame[2] = static_cast<std::uint8_t>(length >> 16);
  frame[3] = static_cast<std::uint8_t>(length >> 8);
  frame[4] = static_cast<std::uint8_t>(length);
  // An empty span may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!payload.empty()) std::memcpy(frame + kFrameHeaderBytes, payload.data(), payload.size());
}

Bytes encode_frame(FrameType type, std::span<const std::uint8_t> payload) {
  Bytes out;
  out.reserve(kFrameHeaderBytes + payload.size());
  append_frame(out, type, payload);
  return out;
}

namespace {

// Joins the key and what follows it into one payload, the layout shared by ClientAuth and both
// datagram frames. The two sizes together must stay within the payload limit that append_frame
// asserts.
Bytes keyed_frame(FrameType type, const PublicKey& key, std::span<const std::uint8_t> rest) {
  Bytes payload;
  payload.reserve(key.size() + rest.size());
  payload.insert(payload.end(), key.begin(), key.end());
  payload.insert(payload.end(), rest.begin(), rest.end());
  return encode_frame(type, payload);
}

// The length of the longest prefix of `text` within `limit` bytes that ends at a UTF-8
// character boundary.
std::size_t utf8_prefix(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text.size();
  // Reading text[end] is in range because the text is longer than the limit. Continuation bytes
  // (10xxxxxx) are stepped over backwards until `end` sits on the first byte of a character, which
  // is then left out whole. With a limit of 65536 and a three-byte character starting at 65535,
  // the result is 65535.
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return end;
}

}  // namespace

Bytes encode_challenge(const Challenge& challenge) {
  return encode_frame(FrameType::challenge, challenge);
}

Bytes encode_client_auth(const PublicKey& key, const Signature& signature) {
  return keyed_frame(FrameType::client_auth, key, signature);
}

Bytes encode_accepted() {
  return encode_frame(FrameType::accepted, {});
}

Bytes encode_refused(std::string_view reason) {
  const auto kept = reason.substr(0, utf8_prefix(reason, kMaxPayloadBytes));
  return encode_frame(FrameType::refused,
                      {reinterpret_cast<const std::uint8_t*>(kept.data()), kept.size()});
}

Bytes encode_send_datagram(const PublicKey& destination, std::span<const std::uint8_t> datagram) {
  // The upper bound is 65536 - 32 = 65504 bytes, leaving room for the key. Empty datagrams are
  // excluded because read_datagram refuses a payload that is only a key.
  assert(!datagram.empty() && datagram.size() <= kMaxDatagramBytes);
  return keyed_frame(FrameType::send_datagram, destination, datagram);
}

Bytes encode_recv_datagram(const PublicKey& source, std::span<const std::uint8_t> datagram) {
  assert(!datagram.empty() && datagram.size() <= kMaxDatagramBytes);
  return keyed_frame(FrameType::recv_datagram, source, datagram);
}

Bytes encode_peer_gone(const PublicKey& key) {
  return encode_frame(FrameType::peer_gone, key);
}

Bytes encode_keep_alive() {
  return encode_frame(FrameType::keep_alive, {});
}

std::expected<Challenge, FrameError> read_challenge(std::span<const std::uint8_t> payload) {
  if (payload.size() != kChallengeBytes) return std::unexpected(FrameError::bad_payload);
  Challenge challenge;
  std::copy(payload.begin(), payload.end(), challenge.begin());
  return challenge;
}

std::expected<ClientAuth, FrameError> read_client_auth(std::span<const std::uint8_t> payload) {
  // Exactly 32 + 64 = 96 bytes; the fixed split below relies on it.
  if (payload.size() != kKeyBytes + kSignatureBytes) {
    return std::unexpected(FrameError::bad_payload);
  }
  ClientAuth auth;
  std::copy_n(payload.begin(), kKeyBytes, auth.key.begin());
  std::copy_n(payload.begin() + kKeyBytes, kSignatureBytes, auth.signature.begin());
  return auth;
}

std::expected<AddressedDatagram, FrameError> read_datagram(std::span<const std::uint8_t> payload) {
  // A bare key is refused as well, so the smallest valid payload is 33 bytes and the datagram is
  // never empty.
  if (payload.size() <= kKeyBytes) return std::unexpected(FrameError::bad_payload);
  AddressedDatagram out;
  std::copy_n(payload.begin(), kKeyBytes, out.key.begin());
  // Borrowed, not copied: the payload must outlive the result.
  out.datagram = payload.subspan(kKeyBytes);
  return out;
}

std::expected<PublicKey, FrameError> read_peer_gone(std::span<const std::uint8_t> payload) {
  if (payload.size() != kKeyBytes) return std::unexpected(FrameError::bad_payload);
  PublicKey key;
  std::copy(payload.begin(), payload.end(), key.begin());
  return key;
}

std::string read_refused(std::span<const std::uint8_t> payload) {
  return std::string(reinterpret_cast<const char*>(payload.data()), payload.size());
}

std::expected<void, FrameError> read_empty(std::span<const std::uint8_t> payload) {
  if (!payload.empty()) return std::unexpected(FrameError::bad_payload);
  return {};
}

// A second ClientAuth after registration is out of phase, and so is a KeepAlive before it.
bool relay_takes(RelayPhase phase, FrameType type) {
  switch (phase) {
    case RelayPhase::awaiting_client_auth:
      return type == FrameType::client_auth;
    case RelayPhase::registered:
      return type == FrameType::send_datagram || type == FrameType::keep_alive;
  }
  return false;
}

// Before registration a client takes only the handshake frame it is waiting for; a KeepAlive is
// refused until Accepted has been read.
bool client_takes(ClientPhase phase, FrameType type) {
  switch (phase) {
    case ClientPhase::awaiting_challenge:
      return type == FrameType::challenge;
    case ClientPhase::awaiting_verdict:
      return type == FrameType::accepted || type == FrameType::refused;
    case ClientPhase::registered:
      return type == FrameType::recv_datagram || type == FrameType::peer_gone ||
             type == FrameType::keep_alive;
  }
  return false;
}

}  // namespace quorvel::relay
