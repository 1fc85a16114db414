/*
 * Tests the relay's wire frames: a type byte, a four-byte big-endian length and the payload. The
 * encoders are held against bytes written out by hand, and their output is then fed to
 * FrameDecoder in single bytes and in one large read. Further tests give the decoder broken
 * headers, give the payload readers wrong sizes, and check which frame types each side takes in
 * each phase. The helpers at the top build the byte strings that the tests share.
 */
#include <gtest/gtest.h>

#include <string>

#include "quorvel/relay/frame.hpp"
#include "quorvel/relay/frame_decoder.hpp"

namespace quorvel::relay {
namespace {

// A key of one repeated byte is easy to tell from its neighbours, so a key placed in the wrong
// field shows up in the comparison.
PublicKey key_of(std::uint8_t fill) {
  PublicKey key;
  key.fill(fill);
  return key;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

Bytes repeat(std::uint8_t byte, std::size_t count) {
  return Bytes(count, byte);
}

// The count must not exceed the size, or the end iterator would pass the end of the bytes.
Bytes head(const Bytes& bytes, std::size_t count) {
  return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(count));
}

TEST(RelayFrames, EachFrameHasTheAgreedBytes) {
  Signature signature;
  signature.fill(0x5A);
  Challenge challenge;
  challenge.fill(0xC1);
  const Bytes datagram = {0xDE, 0xAD};
  struct Case {
    const char* name;
    Bytes encoded;
    Bytes expected;
  };
  // The length counts the payload without the five header bytes: client auth has 32 of key and 64
  // of signature, so 96, and a two-byte datagram with its key has 34. The last case uses 0x0102,
  // or 258, bytes because a length below 256 fills only one byte and would show less about the
  // order.
  const Case cases[] = {
      {"challenge", encode_challenge(challenge), concat({{0x01, 0, 0, 0, 32}, repeat(0xC1, 32)})},
      {"client auth", encode_client_auth(key_of(0x11), signature),
       concat({{0x02, 0, 0, 0, 96}, repeat(0x11, 32), repeat(0x5A, 64)})},
      {"accepted", encode_accepted(), {0x03, 0, 0, 0, 0}},
      {"refused", encode_refused("no"), {0x04, 0, 0, 0, 2, 'n', 'o'}},
      {"send datagram", encode_send_datagram(key_of(0x22), datagram),
       concat({{0x10, 0, 0, 0, 34}, repeat(0x22, 32), datagram})},
      {"recv datagram", encode_recv_datagram(key_of(0x33), datagram),
       concat({{0x11, 0, 0, 0, 34}, repeat(0x33, 32), datagram})},
      {"peer gone", encode_peer_gone(key_of(0x44)),
       concat({{0x12, 0, 0, 0, 32}, repeat(0x44, 32)})},
      {"keep alive", encode_keep_alive(), {0x20, 0, 0, 0, 0}},
      {"length is big-endian",
       head(encode_frame(FrameType::send_datagram, repeat(7, 0x0102)), 5),
       {0x10, 0, 0, 0x01, 0x02}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.encoded, c.expected) << c.name;
}

TEST(RelayFrames, RefusedReasonIsCutAtACharacterBoundary) {
  // 65,535 ASCII bytes then a two-byte character that would pass the limit.
  std::string reason(kMaxPayloadBytes - 1, 'r');
  reason += "\xC3\xA9";
  // The reason is 65,537 bytes, one over the limit. Cutting at 65,536 would keep the first half of
  // the last character, so the whole character has to go and 65,535 bytes remain.
  const auto frame = encode_refused(reason);
  EXPECT_EQ(frame.size(), kFrameHeaderBytes + kMaxPayloadBytes - 1);
  EXPECT_EQ(frame.back(), 'r');
}

TEST(RelayFrameDecoder, EveryFrameComesBackWhenFedOneByteAtATime) {
  Challenge challenge;
  challenge.fill(9);
  const Bytes big(kMaxDatagramBytes, 0xAB);
  const std::vector<Bytes> frames = {encode_challenge(challenge),
                                     encode_accepted(),
                                     encode_refused("bad signature"),
                                     encode_send_datagram(key_of(1), big),
                                     encode_recv_datagram(key_of(2), Bytes{1}),
                                     encode_peer_gone(key_of(3)),
                                     encode_keep_alive()};
  Bytes stream;
  for (const auto& f : frames) stream.insert(stream.end(), f.begin(), f.end());

  FrameDecoder decoder;
  std::vector<Bytes> decoded;
  for (const auto byte : stream) {
    // The byte lives for one pass of the loop only, so the decoder has to keep what it still
    // needs.
    decoder.feed(std::span(&byte, 1));
    // next() has three outcomes: an error, an empty optional when more bytes are needed, or a
    // frame. The loop drains it after each byte, though a single byte can complete one frame at
    // most.
    while (true) {
      auto frame = decoder.next();
      ASSERT_TRUE(frame.has_value());
      if (!*frame) break;
      // Encoding the frame again lets type, length and payload be compared with the original bytes
      // in one step.
      decoded.push_back(encode_frame((*frame)->type, (*frame)->payload));
    }
  }
  EXPECT_EQ(decoded, frames);
  EXPECT_EQ(decoder.buffered(), 0u);
}

TEST(RelayFrameDecoder, ManyFramesInOneReadComeBackInOrder) {
  Bytes stream;
  for (std::uint8_t i = 1; i <= 100; ++i) {
    // Frame i carries key i and i bytes of value i, so a lost, swapped or wrongly cut frame fails
    // one of the checks below.
    const auto f = encode_send_datagram(key_of(i), Bytes(i, i));
    stream.insert(stream.end(), f.begin(), f.end());
  }
  stream.push_back(0x20);  // the start of one more frame
  FrameDecoder decoder;
  decoder.feed(stream);
  for (std::uint8_t i = 1; i <= 100; ++i) {
    auto frame = decoder.next();
    ASSERT_TRUE(frame && *frame);
    const auto datagram = read_datagram((*frame)->payload);
    ASSERT_TRUE(datagram);
    EXPECT_EQ(datagram->key, key_of(i));
    EXPECT_EQ(Bytes(datagram->datagram.begin(), datagram->datagram.end()), Bytes(i, i));
  }
  auto rest = decoder.next();
  // The lone type byte is valid but has no length yet, so it is neither an error nor a frame and
  // stays in the buffer.
  ASSERT_TRUE(rest);
  EXPECT_FALSE(*rest);
  EXPECT_EQ(decoder.buffered(), 1u);
}

TEST(RelayFrameDecoder, BrokenHeadersAreRefusedBeforeTheirPayload) {
  struct Case {
    const char* name;
    Bytes bytes;
    FrameError error;
  };
  // No case supplies the payload its header announces, so the error has to come from the header
  // alone. The length 0x00010001 is 65,537, one over the limit of 65,536.
  const Case cases[] = {
      {"unknown type, judged on its first byte", {0x05}, FrameError::unknown_type},
      {"type zero", {0x00, 0, 0, 0, 0}, FrameError::unknown_type},
      {"type 0xFF", {0xFF}, FrameError::unknown_type},
      {"one byte over the payload limit",
       {0x10, 0x00, 0x01, 0x00, 0x01},
       FrameError::payload_too_large},
      {"length 2^32-1", {0x11, 0xFF, 0xFF, 0xFF, 0xFF}, FrameError::payload_too_large},
      {"unknown type after a good frame", concat({encode_keep_alive(), {0x13, 0, 0, 0, 0}}),
       FrameError::unknown_type},
  };
  for (const auto& c : cases) {
    FrameDecoder decoder;
    decoder.feed(c.bytes);
    std::expected<std::optional<Frame>, FrameError> result;
    // Good frames are taken first, so the last case passes its keep-alive before it reaches type
    // 0x13. An empty optional also ends the loop, and the assertion below then fails.
    do {
      result = decoder.next();
    } while (result && *result);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
    // The error stays, and nothing more is taken.
    decoder.feed(encode_keep_alive());
    EXPECT_FALSE(decoder.next()) << c.name;
  }
}

// The limit itself is allowed; only a payload above it is refused.
TEST(RelayFrameDecoder, APayloadOfExactlyTheLimitIsTaken) {
  FrameDecoder decoder;
  decoder.feed(encode_frame(FrameType::send_datagram, Bytes(kMaxPayloadBytes, 1)));
  auto frame = decoder.next();
  ASSERT_TRUE(frame && *frame);
  EXPECT_EQ((*frame)->payload.size(), kMaxPayloadBytes);
}

// Fixed layouts are tried on both sides of their size. A datagram payload has only a lower bound:
// 32 bytes of key and at least one more.
TEST(RelayFrames, PayloadsOfTheWrongSizeAreRefused) {
  const auto sized = [](std::size_t n) { return Bytes(n, 1); };
  EXPECT_TRUE(read_challenge(sized(32)));
  EXPECT_FALSE(read_challenge(sized(31)));
  EXPECT_FALSE(read_challenge(sized(33)));
  EXPECT_TRUE(read_client_auth(sized(96)));
  EXPECT_FALSE(read_client_auth(sized(95)));
  EXPECT_FALSE(read_client_auth(sized(97)));
  EXPECT_FALSE(read_client_auth(sized(0)));
  EXPECT_TRUE(read_datagram(sized(33)));
  EXPECT_FALSE(read_datagram(sized(32)));  // a key and no datagram
  EXPECT_FALSE(read_datagram(sized(5)));
  EXPECT_TRUE(read_peer_gone(sized(32)));
  EXPECT_FALSE(read_peer_gone(sized(33)));
  EXPECT_TRUE(read_empty(sized(0)));
  EXPECT_FALSE(read_empty(sized(1)));
  EXPECT_EQ(read_refused(Bytes{'h', 'i'}), "hi");
}

TEST(RelayFrames, ClientAuthKeepsKeyAndSignatureApart) {
  Signature signature;
  // The signature counts from 0 to 63, so a split that is off by one byte would show, which a
  // constant fill might hide.
  for (std::size_t i = 0; i < signature.size(); ++i) signature[i] = static_cast<std::uint8_t>(i);
  const auto frame = encode_client_auth(key_of(0xEE), signature);
  // The readers take the payload alone, so the header is skipped first.
  const auto auth = read_client_auth(std::span(frame).subspan(kFrameHeaderBytes));
  ASSERT_TRUE(auth);
  EXPECT_EQ(auth->key, key_of(0xEE));
  EXPECT_EQ(auth->signature, signature);
}

TEST(RelayFrames, EachPhaseTakesOnlyItsFrames) {
  using T = FrameType;
  const T all[] = {T::challenge,     T::client_auth,   T::accepted,  T::refused,
                   T::send_datagram, T::recv_datagram, T::peer_gone, T::keep_alive};
  // Each phase with the frames it takes, against every frame type.
  const auto check = [&](auto takes, auto phase, std::vector<T> taken, const char* side) {
    for (const auto type : all) {
      const bool expected = std::find(taken.begin(), taken.end(), type) != taken.end();
      EXPECT_EQ(takes(phase, type), expected)
          << side << " phase " << static_cast<int>(phase) << " " << frame_type_name(type);
    }
  };
  check(relay_takes, RelayPhase::awaiting_client_auth, {T::client_auth}, "relay");
  // Datagrams have a type for each direction: the relay takes send_datagram and the client
  // recv_datagram, never the reverse.
  check(relay_takes, RelayPhase::registered, {T::send_datagram, T::keep_alive}, "relay");
  check(client_takes, ClientPhase::awaiting_challenge, {T::challenge}, "client");
  check(client_takes, ClientPhase::awaiting_verdict, {T::accepted, T::refused}, "client");
  check(client_takes, ClientPhase::registered, {T::recv_datagram, T::peer_gone, T::keep_alive},
        "client");
}

}  // namespace
}  // namespace quorvel::relay
