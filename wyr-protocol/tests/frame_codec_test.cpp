/*
 * Pins the frame encoding byte by byte, in both directions. Tables of hex strings drive the tests:
 * golden frames must encode to the listed bytes and decode back, lenient forms must decode to the
 * listed message, and broken payloads must fail with the exact error text. Further tests cover the
 * error's structured values, deep nesting, the type byte and the length limit. Golden bytes
 * include the four-byte length, while the decode tables start at the type byte.
 */
#include <gtest/gtest.h>

#include "test_support.hpp"
#include "wyr_protocol/frame.hpp"

namespace wyr_protocol {
namespace {

using test::as_bytes;
using test::hex;
using test::unhex;

std::string text_hex(std::string_view text) {
  return hex(text);
}

struct GoldenCase {
  const char* name;
  Frame frame;
  std::string bytes;  // hex
};

// In "hello", L is 0c = 12: the type byte 01, then 08 01 (field 1 = 1), 1a 03 61 62 63 (field 3 =
// "abc") and 20 80 80 40 (field 4 = 64 * 16384 = 1048576). Each key is the field number times 8
// plus the wire type, so 1a = 3 * 8 + 2. The second value, 0, is a default and is not written.
std::vector<GoldenCase> golden_cases() {
  // Presence matters for the optional members: an empty IoResume is still written as 2a 00 and an
  // exit code of 0 as 30 00, whereas nullopt writes nothing. A negative int32 is widened to 64
  // bits, so -1 takes nine ff bytes and a final 01.
  return {
      {"hello", Hello{1, 0, "abc", 1'048'576}, "00 00 00 0c 01 08 01 1a 03 61 62 63 20 80 80 40"},
      {"stream_open_with_everything", StreamOpen{3, "p1", "g", 0, IoResume{5, 0, "L"}, true},
       "00 00 00 13 02 08 03 12 02 70 31 1a 01 67 2a 05 08 05 1a 01 4c 30 01"},
      {"stream_open_with_empty_resume", StreamOpen{1, "", "", 0, IoResume{}, false},
       "00 00 00 05 02 08 01 2a 00"},
      {"stream_open_negative_kind", StreamOpen{-1, "", "", 0, std::nullopt, false},
       "00 00 00 0c 02 08 ff ff ff ff ff ff ff ff ff 01"},
      {"pair_request", PairRequest{"s", "t", "n"}, "00 00 00 0a 03 0a 01 73 12 01 74 1a 01 6e"},
      {"rpc_request", RpcRequest{"r1", "Ping", "{}", 300},
       "00 00 00 12 04 0a 02 72 31 12 04 50 69 6e 67 1a 02 7b 7d 20 ac 02"},
      {"rpc_acknowledgement", RpcResponse{"", "null", "", ""}, "00 00 00 07 05 12 04 6e 75 6c 6c"},
      {"rpc_failure", RpcResponse{"r", "", "e", "m"}, "00 00 00 0a 05 0a 01 72 1a 01 65 22 01 6d"},
      {"io_output", IoFrame{1, "hi", 2, 7, 0, std::nullopt, 0},
       "00 00 00 0b 06 08 01 12 02 68 69 18 02 20 07"},
      {"io_exit_code_zero_is_written", IoFrame{4, "", 0, 0, 0, 0, 0}, "00 00 00 05 06 08 04 30 00"},
      {"io_exit_code_negative_takes_ten_bytes", IoFrame{4, "", 0, 0, 0, -1, 0},
       "00 00 00 0e 06 08 04 30 ff ff ff ff ff ff ff ff ff 01"},
      {"io_loss_notice", IoFrame{3, "", 5, 0, 9, std::nullopt, 2},
       "00 00 00 09 06 08 03 18 05 28 09 38 02"},
      {"protocol_error", ProtocolError{"timeout", "Stream timed out."},
       "00 00 00 1d 07 0a 07 " + text_hex("timeout") + " 12 11 " + text_hex("Stream timed out.")},
      {"empty_message", RpcRequest{}, "00 00 00 01 04"},
  };
}

TEST(FrameCodec, EncodesEveryKindToItsExactBytesAndBack) {
  for (const auto& c : golden_cases()) {
    SCOPED_TRACE(c.name);
    auto encoded = c.frame.encode(kMaxFrameBytes);
    ASSERT_TRUE(encoded.has_value()) << encoded.error().to_string();
    EXPECT_EQ(hex(*encoded), c.bytes);
    // Encoding in place appends the same bytes behind what the buffer holds.
    std::string gathered = "ab";
    ASSERT_TRUE(c.frame.encode_to(kMaxFrameBytes, gathered));
    EXPECT_EQ(gathered, "ab" + *encoded);
    // decode_payload starts at the type byte, so the four length bytes are cut off.
    auto decoded = Frame::decode_payload(as_bytes(*encoded).subspan(4));
    ASSERT_TRUE(decoded.has_value()) << decoded.error().to_string();
    // Comparing whole frames also catches a field that is written correctly but read into the
    // wrong place.
    EXPECT_EQ(*decoded, c.frame);
  }
}

// Input that the encoder would not produce but the decoder must accept. There is no length prefix
// here.
struct DecodeCase {
  const char* name;
  std::string bytes;  // hex of the type byte and payload
  Frame expected;
};

TEST(FrameCodec, DecodesTheLenientFormsOfTheEncoding) {
  // Key bytes 78, 79, 7a, 7b and 7d all carry field 15, which Hello doesn't know, with different
  // wire types; the 08 01 next to them must still be read. In the group case 73 and 74 open and
  // close a group nested inside 7b and 7c. In "uint32_keeps_the_low_bits" the varint is 2^32 + 1,
  // which leaves 1. The two resume parts merge: the first sets 5, the second adds 6 without
  // clearing it.
  const std::vector<DecodeCase> cases = {
      {"empty_payload_gives_defaults", "02", StreamOpen{}},
      {"unknown_varint_field_is_skipped", "01 08 01 78 05", Hello{1, 0, "", 0}},
      {"unknown_bytes_field_is_skipped", "01 7a 02 ff ff 08 01", Hello{1, 0, "", 0}},
      {"unknown_fixed_fields_are_skipped", "01 79 01 02 03 04 05 06 07 08 7d 01 02 03 04 08 01",
       Hello{1, 0, "", 0}},
      {"unknown_group_is_skipped", "01 7b 08 01 73 08 02 74 7c 08 01", Hello{1, 0, "", 0}},
      {"a_repeated_scalar_keeps_the_later_value", "01 08 01 08 02", Hello{2, 0, "", 0}},
      {"a_repeated_resume_is_merged", "02 2a 02 08 05 2a 04 10 06 1a 00",
       StreamOpen{0, "", "", 0, IoResume{5, 6, ""}, false}},
      {"fields_out_of_order", "01 20 80 08 08 01", Hello{1, 0, "", 1024}},
      {"non_canonical_bool", "02 30 02", StreamOpen{0, "", "", 0, std::nullopt, true}},
      {"uint32_keeps_the_low_bits", "01 08 81 80 80 80 10", Hello{1, 0, "", 0}},
      {"ten_byte_int32", "06 38 fe ff ff ff ff ff ff ff ff 01",
       IoFrame{0, "", 0, 0, 0, std::nullopt, -2}},
      {"bytes_need_not_be_utf8", "06 12 02 ff fe",
       IoFrame{0, "\xff\xfe", 0, 0, 0, std::nullopt, 0}},
      {"zero_exit_code_is_present", "06 30 00", IoFrame{0, "", 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = unhex(c.bytes);
    auto decoded = Frame::decode_payload(as_bytes(bytes));
    ASSERT_TRUE(decoded.has_value()) << decoded.error().to_string();
    EXPECT_EQ(*decoded, c.expected);
  }
}

struct RefusalCase {
  const char* name;
  std::string bytes;  // hex of the type byte and payload
  std::string text;   // FrameError::to_string()
};

// A failure in a known field's value names message and field. A failure in a key, or inside an
// unknown field, names just the message, as with "Hello: buffer underflow".
TEST(FrameCodec, RefusesInvalidPayloadsNamingMessageAndField) {
  const std::string prefix = "failed to decode Protobuf message: ";
  // Worked values: 0f is field 1 with wire type 7. The key ff ff ff ff 7f holds 35 one bits, which
  // is 34359738367. In the tenth byte of a varint only the lowest bit still fits into 64 bits, so
  // a final 02 overflows. The bytes ed a0 80 would be the surrogate U+D800, which UTF-8 does not
  // allow.
  const std::vector<RefusalCase> cases = {
      {"invalid_utf8_string", "01 1a 01 ff",
       prefix + "Hello.instance_id: invalid string value: data is not UTF-8 encoded"},
      {"surrogate_in_string", "07 12 03 ed a0 80",
       prefix + "ProtocolError.message: invalid string value: data is not UTF-8 encoded"},
      {"wrong_wire_type_for_a_known_field", "01 0a 00",
       prefix + "Hello.major: invalid wire type: LengthDelimited (expected Varint)"},
      {"string_sent_as_varint", "05 08 01",
       prefix + "RpcResponse.rpc_id: invalid wire type: Varint (expected LengthDelimited)"},
      {"truncated_varint", "04 20 80", prefix + "RpcRequest.timeout_ms: invalid varint"},
      {"varint_of_eleven_bytes", "01 08 ff ff ff ff ff ff ff ff ff ff 01",
       prefix + "Hello.major: invalid varint"},
      {"varint_overflowing_64_bits", "01 08 ff ff ff ff ff ff ff ff ff 02",
       prefix + "Hello.major: invalid varint"},
      {"string_longer_than_the_payload", "03 0a 05 61",
       prefix + "PairRequest.session_id: buffer underflow"},
      {"field_number_zero", "01 00", prefix + "Hello: invalid tag value: 0"},
      {"wire_type_seven", "01 0f", prefix + "Hello: invalid wire type value: 7"},
      {"key_above_32_bits", "01 ff ff ff ff 7f", prefix + "Hello: invalid key value: 34359738367"},
      {"lone_end_group", "01 7c", prefix + "Hello: unexpected end group tag"},
      {"mismatched_end_group", "01 7b 74", prefix + "Hello: unexpected end group tag"},
      {"unterminated_group", "01 7b 08 01", prefix + "Hello: buffer underflow"},
      {"truncated_unknown_fixed64", "01 79 01 02", prefix + "Hello: buffer underflow"},
      {"truncated_key", "06 80", prefix + "IoFrame: invalid varint"},
      {"error_inside_resume", "02 2a 03 1a 01 ff",
       prefix +
           "StreamOpen.resume: IoResume.previous_lease_id: invalid string value: data is not UTF-8 "
           "encoded"},
      {"resume_longer_than_the_payload", "02 2a 09 08 01",
       prefix + "StreamOpen.resume: buffer underflow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = unhex(c.bytes);
    auto decoded = Frame::decode_payload(as_bytes(bytes));
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().kind(), FrameError::Decode);
    EXPECT_EQ(decoded.error().to_string(), c.text);
  }
}

TEST(FrameCodec, CarriesTheFailingMessageAndFieldAsValues) {
  const auto bytes = unhex("02 2a 03 1a 01 ff");
  auto decoded = Frame::decode_payload(as_bytes(bytes));
  ASSERT_FALSE(decoded.has_value());
  // The outer message comes first. Callers can compare these pairs instead of parsing the text.
  const std::vector<DecodeLocation> expected = {{"StreamOpen", "resume"},
                                                {"IoResume", "previous_lease_id"}};
  EXPECT_EQ(decoded.error().locations(), expected);
  EXPECT_EQ(decoded.error().detail(), "invalid string value: data is not UTF-8 encoded");
}

// The nesting has to be stopped by a depth limit: the groups are never closed, so reading to the
// end would report a buffer underflow instead.
TEST(FrameCodec, RefusesDeeplyNestedUnknownGroupsWithoutExhaustingTheStack) {
  std::string payload = "\x01";
  for (int i = 0; i < 100'000; ++i) payload += '\x7b';  // field 15, start group
  auto decoded = Frame::decode_payload(as_bytes(payload));
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error().to_string(),
            "failed to decode Protobuf message: Hello: recursion limit reached");
}

TEST(FrameCodec, RefusesAMissingOrUnknownTypeByte) {
  auto empty = Frame::decode_payload({});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().kind(), FrameError::BadLength);
  EXPECT_EQ(empty.error().to_string(), "bad frame length 0");
  // 0 and 8 lie just outside the valid range 1 to 7, and 255 is the largest byte.
  for (std::uint8_t type : {0, 8, 255}) {
    SCOPED_TRACE(int(type));
    const std::string bytes(1, static_cast<char>(type));
    auto decoded = Frame::decode_payload(as_bytes(bytes));
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().kind(), FrameError::UnknownType);
    EXPECT_EQ(decoded.error().to_string(), "unknown frame type " + std::to_string(type));
  }
}

// A ProtocolError whose payload is exactly `payload_length` bytes (at least 3).
Frame protocol_error_with_payload(std::size_t payload_length) {
  // Two bytes are the least overhead, one for the key and one for the text's length; the loop
  // shortens the text when the length needs more. For 1023 it starts at 1021, finds 1 + 2 + 1021 =
  // 1024 too long and settles on 1020. The empty first string adds no bytes.
  std::size_t text = payload_length - 2;
  while (1 + (text < 128 ? 1 : text < 16384 ? 2 : 3) + text > payload_length) --text;
  return ProtocolError{"", std::string(text, 'x')};
}

// L includes the type byte, so the largest payload is one byte shorter than the largest L. A limit
// above kMaxFrameBytes does not raise the bound.
TEST(FrameCodec, EncodesUpToTheLimitAndRefusesOneByteMore) {
  struct LimitCase {
    std::uint32_t limit;
    std::uint32_t largest_length;  // the largest L accepted
  };
  for (auto [limit, largest] : {LimitCase{1024, 1024}, LimitCase{kMaxFrameBytes, kMaxFrameBytes},
                                LimitCase{0xFFFF'FFFF, kMaxFrameBytes}}) {
    SCOPED_TRACE(limit);
    const Frame fits = protocol_error_with_payload(largest - 1);
    auto encoded = fits.encode(limit);
    ASSERT_TRUE(encoded.has_value()) << encoded.error().to_string();
    // The four length bytes come on top of L.
    EXPECT_EQ(encoded->size(), std::size_t{largest} + 4);
    const std::string big_endian_length{
        static_cast<char>(largest >> 24), static_cast<char>(largest >> 16),
        static_cast<char>(largest >> 8), static_cast<char>(largest)};
    EXPECT_EQ(encoded->substr(0, 4), big_endian_length);

    // One payload byte more makes L = largest + 1, the first value over the bound.
    const Frame too_long = protocol_error_with_payload(largest);
    auto refused = too_long.encode(limit);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), FrameError::BadLength);
    std::string gathered = "ab";
    auto refused_in_place = too_long.encode_to(limit, gathered);
    ASSERT_FALSE(refused_in_place.has_value());
    EXPECT_EQ(refused_in_place.error().kind(), FrameError::BadLength);
    // The bytes already in the buffer must survive a refusal, with no partial header behind them.
    EXPECT_EQ(gathered, "ab");
  }
}

// With every field at its default, L is 1 for the type byte alone. Encoding sets no lower floor on
// the limit, unlike Hello::negotiate, which refuses a peer's value below 1024.
TEST(FrameCodec, AnEmptyMessageFitsALimitOfOneButNotZero) {
  EXPECT_EQ(hex(*Frame(RpcRequest{}).encode(1)), "00 00 00 01 04");
  auto refused = Frame(RpcRequest{}).encode(0);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), FrameError::BadLength);
}

}  // namespace
}  // namespace wyr_protocol
