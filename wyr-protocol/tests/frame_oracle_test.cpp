// The hand-written codec against the Protocol Buffers library's generated code.

#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>

#include <random>

#include "oracle.pb.h"
#include "test_support.hpp"
#include "wyr_protocol/frame.hpp"

namespace wyr_protocol {
namespace {

using test::as_bytes;
using test::hex;

// The same message in the library's types.
std::unique_ptr<google::protobuf::Message> to_oracle(const Frame::Message& message) {
  // The lambda names the base pointer as its return type because each branch builds a different
  // generated class. The last branch has no type test, so whatever the earlier ones don't match
  // must have the fields of ProtocolError.
  return std::visit(
      [](const auto& m) -> std::unique_ptr<google::protobuf::Message> {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, Hello>) {
          auto o = std::make_unique<wyr_oracle::Hello>();
          o->set_major(m.major);
          o->set_minor(m.minor);
          o->set_instance_id(m.instance_id);
          o->set_max_frame_bytes(m.max_frame_bytes);
          return o;
        } else if constexpr (std::is_same_v<T, StreamOpen>) {
          auto o = std::make_unique<wyr_oracle::StreamOpen>();
          o->set_kind(m.kind);
          o->set_process_id(m.process_id);
          o->set_generation(m.generation);
          o->set_cursor(m.cursor);
          // mutable_resume() marks the submessage present even if its fields are all zero or
          // empty. It is therefore called only when resume is set, which keeps an empty resume
          // distinct from none.
          if (m.resume) {
            auto* r = o->mutable_resume();
            r->set_stdout_offset(m.resume->stdout_offset);
            r->set_stderr_offset(m.resume->stderr_offset);
            r->set_previous_lease_id(m.resume->previous_lease_id);
          }
          o->set_record_framed(m.record_framed);
          return o;
        } else if constexpr (std::is_same_v<T, PairRequest>) {
          auto o = std::make_unique<wyr_oracle::PairRequest>();
          o->set_session_id(m.session_id);
          o->set_token(m.token);
          o->set_name(m.name);
          return o;
        } else if constexpr (std::is_same_v<T, RpcRequest>) {
          auto o = std::make_unique<wyr_oracle::RpcRequest>();
          o->set_rpc_id(m.rpc_id);
          o->set_method(m.method);
          o->set_body_json(m.body_json);
          o->set_timeout_ms(m.timeout_ms);
          return o;
        } else if constexpr (std::is_same_v<T, RpcResponse>) {
          auto o = std::make_unique<wyr_oracle::RpcResponse>();
          o->set_rpc_id(m.rpc_id);
          o->set_body_json(m.body_json);
          o->set_error_code(m.error_code);
          o->set_error_message(m.error_message);
          return o;
        } else if constexpr (std::is_same_v<T, IoFrame>) {
          auto o = std::make_unique<wyr_oracle::IoFrame>();
          o->set_channel(m.channel);
          o->set_data(m.data);
          o->set_cursor(m.cursor);
          o->set_offset(m.offset);
          o->set_lost_bytes(m.lost_bytes);
          // An exit code of 0 is still passed on; only a missing one leaves the field untouched.
          if (m.exit_code) o->set_exit_code(*m.exit_code);
          o->set_affected_channel(m.affected_channel);
          return o;
        } else {
          auto o = std::make_unique<wyr_oracle::ProtocolError>();
          o->set_code(m.code);
          o->set_message(m.message);
          return o;
        }
      },
      message);
}

// A payload of just the type byte decodes to that message with no fields given, and to_oracle then
// picks the matching library class. The result is dereferenced unchecked, so type must be one that
// decode_payload accepts with an empty body.
std::unique_ptr<google::protobuf::Message> empty_oracle(std::uint8_t type) {
  return to_oracle(Frame::decode_payload(std::vector<std::uint8_t>{type})->message);
}

// Random values that reach every varint length, empty and non-empty strings.
class MessageSource {
 public:
  // A fixed seed replays the same messages on every run, so a reported case number is enough to
  // find a failure again.
  explicit MessageSource(std::uint32_t seed) : random_(seed) {}

  // Braced initialisers are evaluated left to right, so each draw lands in the same field whatever
  // the compiler. Turning them into parenthesised calls would lose that.
  Frame::Message next() {
    // The bound counts the message types, with default taking 6. A new type needs both a case here
    // and a higher bound, or it is never drawn.
    switch (pick(7)) {
      case 0:
        return Hello{u32(), u32(), text(), u32()};
      case 1:
        return StreamOpen{
            i32(),
            text(),
            text(),
            u64(),
            pick(2) ? std::optional<IoResume>(IoResume{u64(), u64(), text()}) : std::nullopt,
            pick(2) == 1};
      case 2:
        return PairRequest{text(), text(), text()};
      case 3:
        return RpcRequest{text(), text(), text(), u32()};
      case 4:
        return RpcResponse{text(), text(), text(), text()};
      case 5:
        // The data field gets raw bytes, while the string fields use text(), which yields valid
        // UTF-8.
        return IoFrame{i32(), bytes(), u64(),
                       u64(), u64(),   pick(2) ? std::optional<std::int32_t>(i32()) : std::nullopt,
                       i32()};
      default:
        return ProtocolError{text(), text()};
    }
  }

  // Gives 0 to n - 1; n must not be zero.
  std::uint32_t pick(std::uint32_t n) { return random_() % n; }

 private:
  // A third of the draws are zero outright. The others are shifted right by 0 to 63 bits, which
  // spreads the magnitudes: a shift of 57 leaves at most 7 bits, a one-byte varint, while no shift
  // can leave 64 bits, which take ten.
  std::uint64_t u64() {
    if (pick(3) == 0) return 0;
    return random_() >> pick(64);
  }
  std::uint32_t u32() { return static_cast<std::uint32_t>(u64()); }
  // Keeps the low 32 bits, so negative values turn up too: 0x80000000 becomes -2147483648.
  std::int32_t i32() { return static_cast<std::int32_t>(u64()); }
  std::string text() {
    // The pieces cover UTF-8 sequences of one to four bytes. Only whole pieces are joined, so the
    // result stays valid, and pick(8) below must match their number.
    static const char* pieces[] = {"", "a", "Hello", "é", "日本", "🙂", "\x7f", "{\"k\":1}"};
    std::string out;
    for (std::uint32_t n = pick(4); n > 0; --n) out += pieces[pick(8)];
    return out;
  }
  // Up to 39 bytes of any value, including zero bytes and invalid UTF-8.
  std::string bytes() {
    std::string out(pick(40), '\0');
    for (auto& c : out) c = static_cast<char>(random_());
    return out;
  }
  std::mt19937_64 random_;
};

TEST(FrameOracle, EncodesExactlyAsTheProtocolBuffersLibrary) {
  MessageSource source(1);
  for (int i = 0; i < 5000; ++i) {
    const auto message = source.next();
    const auto oracle = to_oracle(message);
    const std::string ours = encode_message(message);
    // Comparing bytes rather than parsed fields also checks field order and which default values
    // are left out.
    ASSERT_EQ(hex(ours), hex(oracle->SerializeAsString())) << "case " << i;

    // The type byte is the variant index plus one, so the first alternative is sent as 1.
    // Reordering the variant would change the type numbers used here.
    auto decoded = Frame::decode_payload(
        as_bytes(std::string(1, static_cast<char>(message.index() + 1)) + ours));
    ASSERT_TRUE(decoded.has_value()) << decoded.error().to_string();
    ASSERT_EQ(decoded->message, message) << "case " << i;
  }
}

// Whatever the codec accepts, the library accepts too and reads the same fields.
TEST(FrameOracle, AcceptsNoPayloadTheLibraryRefusesAndReadsTheSameFields) {
  google::protobuf::SetLogHandler(nullptr);  // the library logs each invalid string it meets
  MessageSource source(2);
  int accepted = 0;
  for (int i = 0; i < 20000; ++i) {
    const auto message = source.next();
    std::string payload = encode_message(message);
    // Damage the encoding: flip, insert or drop a few bytes.
    for (std::uint32_t edits = 1 + source.pick(3); edits > 0; --edits) {
      // An empty payload must not reach pick(), which would divide by zero. At position 0 an
      // insertion still works, and the other two edits skip an empty payload.
      const std::size_t at = payload.empty() ? 0 : source.pick(payload.size());
      switch (source.pick(3)) {
        case 0:
          if (!payload.empty()) payload[at] = static_cast<char>(source.pick(256));
          break;
        case 1:
          payload.insert(payload.begin() + at, static_cast<char>(source.pick(256)));
          break;
        default:
          if (!payload.empty()) payload.erase(at, 1);
      }
    }
    // The type byte is added after the damage, so both decoders read the body as the same message
    // type.
    const auto type = static_cast<std::uint8_t>(message.index() + 1);
    auto ours = Frame::decode_payload(as_bytes(std::string(1, static_cast<char>(type)) + payload));
    auto oracle = empty_oracle(type);
    const bool library_accepts = oracle->ParseFromString(payload);
    // The check runs one way only: the codec may refuse a payload that the library accepts.
    if (!ours) continue;
    ++accepted;
    ASSERT_TRUE(library_accepts) << "case " << i << ": " << hex(payload);
    // The library keeps unknown fields and would write them out again, which would upset the
    // comparison of known fields below.
    oracle->DiscardUnknownFields();
    // The two message types can't be compared directly, so both are encoded afresh. This also
    // evens out differences in the damaged input, such as a varint with needless extra bytes.
    ASSERT_EQ(hex(encode_message(ours->message)), hex(oracle->SerializeAsString()))
        << "case " << i << ": " << hex(payload);
  }
  // Without this, a codec that refused nearly everything would pass, since refused payloads skip
  // the checks.
  EXPECT_GT(accepted, 1000);
}

}  // namespace
}  // namespace wyr_protocol
