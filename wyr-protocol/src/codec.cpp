/*
 * Turns peer messages into Protocol Buffers bytes and back through a single table of fields,
 * visit_fields, so both directions share the same numbers and names. For encoding, a Writer visits
 * a const message and either counts or appends bytes. For decoding, merge_message reads one key at
 * a time and runs a fresh FieldDecoder over the table; a key that matches no field goes to
 * skip_field. Failures travel up as values, each message level adding its location, until decode
 * turns them into a FrameError.
 */
#include "codec.hpp"

#include <type_traits>
#include <utility>
#include <vector>

#include "quorvel/text/utf8.hpp"

namespace wyr_protocol::codec {
namespace {

// The low three bits of a field key. The values 6 and 7 have no enumerator, so read_key refuses
// them before casting.
enum class WireType : std::uint8_t {
  Varint = 0,
  SixtyFourBit = 1,
  LengthDelimited = 2,
  StartGroup = 3,
  EndGroup = 4,
  ThirtyTwoBit = 5,
};

const char* wire_type_name(WireType type) {
  switch (type) {
    case WireType::Varint:
      return "Varint";
    case WireType::SixtyFourBit:
      return "SixtyFourBit";
    case WireType::LengthDelimited:
      return "LengthDelimited";
    case WireType::StartGroup:
      return "StartGroup";
    case WireType::EndGroup:
      return "EndGroup";
    case WireType::ThirtyTwoBit:
      return "ThirtyTwoBit";
  }
  return "?";
}

// Unknown groups nest; bound the depth so hostile input cannot exhaust the stack.
constexpr int kRecursionLimit = 100;

// Field kinds that share a C++ type with another kind.
struct BytesField {
  // Selects the decoder overload that stores bytes as they come; a plain std::string member must
  // pass the UTF-8 check.
  std::string& value;
};
// The const twin: encoding visits a const message, whose string cannot bind to the mutable
// reference above.
struct ConstBytesField {
  const std::string& value;
};

// Each message's fields in number order: visitor.field(number, name, member).
template <class M, class V>
void visit_fields(M& m, V& v) {
  using T = std::remove_const_t<M>;
  // The numbers are the wire contract, and the order of calls is the order in which the Writer
  // emits fields. The member's type picks the visitor's overload, and with it the wire type.
  if constexpr (std::is_same_v<T, Hello>) {
    v.field(1, "major", m.major);
    v.field(2, "minor", m.minor);
    v.field(3, "instance_id", m.instance_id);
    v.field(4, "max_frame_bytes", m.max_frame_bytes);
  } else if constexpr (std::is_same_v<T, StreamOpen>) {
    v.field(1, "kind", m.kind);
    v.field(2, "process_id", m.process_id);
    v.field(3, "generation", m.generation);
    v.field(4, "cursor", m.cursor);
    v.field(5, "resume", m.resume);
    v.field(6, "record_framed", m.record_framed);
  } else if constexpr (std::is_same_v<T, IoResume>) {
    v.field(1, "stdout_offset", m.stdout_offset);
    v.field(2, "stderr_offset", m.stderr_offset);
    v.field(3, "previous_lease_id", m.previous_lease_id);
  } else if constexpr (std::is_same_v<T, PairRequest>) {
    v.field(1, "session_id", m.session_id);
    v.field(2, "token", m.token);
    v.field(3, "name", m.name);
  } else if constexpr (std::is_same_v<T, RpcRequest>) {
    v.field(1, "rpc_id", m.rpc_id);
    v.field(2, "method", m.method);
    v.field(3, "body_json", m.body_json);
    v.field(4, "timeout_ms", m.timeout_ms);
  } else if constexpr (std::is_same_v<T, RpcResponse>) {
    v.field(1, "rpc_id", m.rpc_id);
    v.field(2, "body_json", m.body_json);
    v.field(3, "error_code", m.error_code);
    v.field(4, "error_message", m.error_message);
  } else if constexpr (std::is_same_v<T, IoFrame>) {
    v.field(1, "channel", m.channel);
    // A const M means encoding, a mutable one decoding. The wrapper holds a reference, so a
    // decoded value lands directly in m.data.
    if constexpr (std::is_const_v<M>) {
      ConstBytesField data{m.data};
      v.field(2, "data", data);
    } else {
      BytesField data{m.data};
      v.field(2, "data", data);
    }
    v.field(3, "cursor", m.cursor);
    v.field(4, "offset", m.offset);
    v.field(5, "lost_bytes", m.lost_bytes);
    v.field(6, "exit_code", m.exit_code);
    v.field(7, "affected_channel", m.affected_channel);
  } else {
    // A message type without a branch of its own stops the build here instead of being treated as
    // a ProtocolError.
    static_assert(std::is_same_v<T, ProtocolError>);
    v.field(1, "code", m.code);
    v.field(2, "message", m.message);
  }
}

template <class T>
constexpr const char* message_name() {
  if constexpr (std::is_same_v<T, Hello>)
    return "Hello";
  else if constexpr (std::is_same_v<T, StreamOpen>)
    return "StreamOpen";
  else if constexpr (std::is_same_v<T, IoResume>)
    return "IoResume";
  else if constexpr (std::is_same_v<T, PairRequest>)
    return "PairRequest";
  else if constexpr (std::is_same_v<T, RpcRequest>)
    return "RpcRequest";
  else if constexpr (std::is_same_v<T, RpcResponse>)
    return "RpcResponse";
  else if constexpr (std::is_same_v<T, IoFrame>)
    return "IoFrame";
  else
    return "ProtocolError";
}

// ---------------------------------------------------------------- encoding

constexpr std::size_t varint_length(std::uint64_t value) {
  // Counts one byte per started group of seven bits, and one byte for zero. It must agree with
  // put_varint, since nested length prefixes are computed from it before the bytes are written.
  std::size_t length = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++length;
  }
  return length;
}

// Writes the lowest seven bits first, with the high bit set on each byte but the last. 300 becomes
// 0xAC 0x02: 300 & 0x7F is 0x2C, plus 0x80, then 300 >> 7 is 2.
void put_varint(std::string& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

// Field 5 as LengthDelimited gives 5 << 3 | 2 = 42, the single byte 0x2A.
constexpr std::uint64_t key(int number, WireType type) {
  return (static_cast<std::uint64_t>(number) << 3) | static_cast<std::uint64_t>(type);
}

// int32 goes on the wire sign-extended to 64 bits, so a negative value takes 10 bytes.
constexpr std::uint64_t int32_wire(std::int32_t value) {
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(value));
}

// Declared ahead because Writer needs it for a nested message, while its definition needs a
// complete Writer.
template <class M>
std::size_t body_length(const M& m);

// Sizes and writes share one visitor: with `out` null it only counts.
class Writer {
 public:
  // The string is borrowed and only appended to; it must outlive the writer.
  explicit Writer(std::string* out) : out_(out) {}
  std::size_t length() const { return length_; }

  void field(int number, const char*, std::uint32_t value) { varint_field(number, value); }
  void field(int number, const char*, std::uint64_t value) { varint_field(number, value); }
  void field(int number, const char*, std::int32_t value) {
    varint_field(number, int32_wire(value));
  }
  void field(int number, const char*, bool value) { varint_field(number, value ? 1 : 0); }
  void field(int number, const char*, const std::string& value) { bytes_field(number, value); }
  void field(int number, const char*, const ConstBytesField& value) {
    bytes_field(number, value.value);
  }
  // Presence itself is information here, so this bypasses the zero check in varint_field: an
  // exit_code of 0 is written as 0x30 0x00, and an empty optional writes nothing.
  void field(int number, const char*, const std::optional<std::int32_t>& value) {
    if (!value) return;
    varint(key(number, WireType::Varint));
    varint(int32_wire(*value));
  }
  void field(int number, const char*, const std::optional<IoResume>& value) {
    if (!value) return;
    varint(key(number, WireType::LengthDelimited));
    // The length goes before the body, so a separate counting pass finds it first. A present,
    // all-default IoResume counts 0 and is written as 0x2A 0x00, which keeps it distinct from an
    // absent one.
    varint(body_length(*value));
    visit_fields(*value, *this);
  }

 private:
  void varint(std::uint64_t value) {
    length_ += varint_length(value);
    if (out_) put_varint(*out_, value);
  }
  void varint_field(int number, std::uint64_t value) {
    // Zero and false are left out. Decoding starts from a default-constructed message, so the
    // missing field reads back as the same value.
    if (value == 0) return;
    varint(key(number, WireType::Varint));
    varint(value);
  }
  void bytes_field(int number, const std::string& value) {
    // An empty string is left out for the same reason as a zero number.
    if (value.empty()) return;
    varint(key(number, WireType::LengthDelimited));
    varint(value.size());
    length_ += value.size();
    if (out_) out_->append(value);
  }

  std::string* out_;
  std::size_t length_ = 0;
};

template <class M>
std::size_t body_length(const M& m) {
  Writer counter(nullptr);
  visit_fields(m, counter);
  return counter.length();
}

// ---------------------------------------------------------------- decoding

struct Failure {
  std::string description;
  std::vector<DecodeLocation> locations;  // innermost first while unwinding
};

using Status = std::expected<void, Failure>;

// Starts with no locations; merge_message appends one per message level as the failure passes
// through.
std::unexpected<Failure> fail(std::string description) {
  return std::unexpected(Failure{std::move(description), {}});
}

// A cursor over borrowed bytes. Passing it by reference advances the caller's position; passing it
// by value, as merge_message does, gives an independent cursor that cannot leave its own span.
class Input {
 public:
  explicit Input(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  bool empty() const { return bytes_.empty(); }

  // Moves the cursor only on success. Longer-than-needed encodings are accepted: 0x80 0x00 reads
  // as 0, just like 0x00.
  std::expected<std::uint64_t, Failure> varint() {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < 10; ++i) {
      if (i >= bytes_.size()) return fail("invalid varint");
      const std::uint8_t byte = bytes_[i];
      // The tenth byte may carry only the top bit of a 64-bit value.
      if (i == 9 && byte > 1) return fail("invalid varint");
      value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
      if (byte < 0x80) {
        bytes_ = bytes_.subspan(i + 1);
        return value;
      }
    }
    // Not reached by the loop: a tenth byte above 1 has failed already, and 0 or 1 ends the
    // number.
    return fail("invalid varint");
  }

  std::expected<std::span<const std::uint8_t>, Failure> take(std::uint64_t length) {
    // Compared in 64 bits before narrowing to size_t, so a huge declared length fails here, before
    // anything is copied. The result is a view into the input.
    if (length > bytes_.size()) return fail("buffer underflow");
    auto taken = bytes_.first(static_cast<std::size_t>(length));
    bytes_ = bytes_.subspan(static_cast<std::size_t>(length));
    return taken;
  }

  std::expected<std::span<const std::uint8_t>, Failure> length_delimited() {
    auto length = varint();
    if (!length) return std::unexpected(std::move(length.error()));
    return take(*length);
  }

 private:
  std::span<const std::uint8_t> bytes_;
};

struct Key {
  std::uint32_t number;
  WireType type;
};

std::expected<Key, Failure> read_key(Input& in) {
  auto raw = in.varint();
  if (!raw) return std::unexpected(std::move(raw.error()));
  // A key must fit 32 bits, which leaves at most 29 for the field number. 42 splits into type 2
  // and number 5.
  if (*raw > 0xFFFFFFFFu) return fail("invalid key value: " + std::to_string(*raw));
  const auto type = static_cast<std::uint32_t>(*raw & 7);
  if (type > 5) return fail("invalid wire type value: " + std::to_string(type));
  const auto number = static_cast<std::uint32_t>(*raw >> 3);
  if (number == 0) return fail("invalid tag value: 0");
  return Key{number, static_cast<WireType>(type)};
}

// Consumes the value of a field whose key has already been read, checking its form on the way. For
// a group that means everything up to the matching end key.
Status skip_field(Input& in, Key key, int depth) {
  switch (key.type) {
    case WireType::Varint: {
      auto value = in.varint();
      if (!value) return std::unexpected(std::move(value.error()));
      return {};
    }
    case WireType::SixtyFourBit: {
      auto bytes = in.take(8);
      if (!bytes) return std::unexpected(std::move(bytes.error()));
      return {};
    }
    case WireType::ThirtyTwoBit: {
      auto bytes = in.take(4);
      if (!bytes) return std::unexpected(std::move(bytes.error()));
      return {};
    }
    case WireType::LengthDelimited: {
      auto bytes = in.length_delimited();
      if (!bytes) return std::unexpected(std::move(bytes.error()));
      return {};
    }
    case WireType::StartGroup: {
      // Depth counts nested messages and groups together. Starting from 0 at the top level, 100
      // nested groups pass and the 101st fails.
      if (depth >= kRecursionLimit) return fail("recursion limit reached");
      for (;;) {
        // A group has no length, only an end key, so running out of input inside one is an error.
        if (in.empty()) return fail("buffer underflow");
        auto inner = read_key(in);
        if (!inner) return std::unexpected(std::move(inner.error()));
        if (inner->type == WireType::EndGroup) {
          // Inner groups consume their own end keys in the recursive call, so an end key seen here
          // has to close this group.
          if (inner->number != key.number) return fail("unexpected end group tag");
          return {};
        }
        auto skipped = skip_field(in, *inner, depth + 1);
        if (!skipped) return skipped;
      }
    }
    case WireType::EndGroup:
      return fail("unexpected end group tag");
  }
  return fail("invalid wire type");
}

// Declared ahead because the two recurse into each other: a FieldDecoder merges a nested IoResume,
// and merge_message creates a FieldDecoder for each key.
template <class M>
Status merge_message(M& m, Input in, int depth);

// Decodes the one field whose number matches `key`; fields it does not know are skipped.
class FieldDecoder {
 public:
  // Serves exactly one key. It reads through the caller's cursor, so a matched field's value is
  // consumed for the caller's loop as well.
  FieldDecoder(Input& in, Key key, int depth) : in_(in), key_(key), depth_(depth) {}
  bool matched() const { return matched_; }
  // Moves the result out, so it is meant to be called once, after the visit.
  Status status() { return std::move(status_); }

  void field(int number, const char* name, std::uint32_t& value) {
    // Keeps the low 32 bits of an oversized value instead of failing: 4294967297 decodes as 1.
    on_varint(number, name, [&](std::uint64_t raw) { value = static_cast<std::uint32_t>(raw); });
  }
  void field(int number, const char* name, std::uint64_t& value) {
    on_varint(number, name, [&](std::uint64_t raw) { value = raw; });
  }
  void field(int number, const char* name, std::int32_t& value) {
    // Dropping the upper half undoes the sign extension of int32_wire: ten bytes carrying 64 one
    // bits give -1 again.
    on_varint(number, name, [&](std::uint64_t raw) { value = static_cast<std::int32_t>(raw); });
  }
  void field(int number, const char* name, bool& value) {
    on_varint(number, name, [&](std::uint64_t raw) { value = raw != 0; });
  }
  void field(int number, const char* name, std::optional<std::int32_t>& value) {
    // Assigning makes the optional present even when the value is 0, matching what the Writer
    // emits.
    on_varint(number, name, [&](std::uint64_t raw) { value = static_cast<std::int32_t>(raw); });
  }
  void field(int number, const char* name, std::string& value) {
    on_bytes(number, name, [&](std::span<const std::uint8_t> bytes) -> Status {
      std::string text(bytes.begin(), bytes.end());
      if (!quorvel::text::is_valid_utf8(text)) {
        return fail("invalid string value: data is not UTF-8 encoded");
      }
      value = std::move(text);
      return {};
    });
  }
  void field(int number, const char* name, BytesField value) {
    on_bytes(number, name, [&](std::span<const std::uint8_t> bytes) -> Status {
      value.value.assign(bytes.begin(), bytes.end());
      return {};
    });
  }
  void field(int number, const char* name, std::optional<IoResume>& value) {
    on_bytes(number, name, [&](std::span<const std::uint8_t> bytes) -> Status {
      // A repeated message field merges into what is already there.
      if (!value) value.emplace();
      // The new cursor covers only this field's bytes, so the nested message cannot read into its
      // parent's next field. An empty body leaves a present, all-default value.
      return merge_message(*value, Input(bytes), depth_ + 1);
    });
  }

 private:
  // True only when the caller should go on to read the value. A known number with the wrong wire
  // type counts as matched but failed, so it is reported and not skipped as unknown.
  bool claim(int number, const char* name, WireType expected) {
    if (matched_ || key_.number != static_cast<std::uint32_t>(number)) return false;
    matched_ = true;
    field_name_ = name;
    if (key_.type != expected) {
      status_ = fail(std::string("invalid wire type: ") + wire_type_name(key_.type) +
                     " (expected " + wire_type_name(expected) + ")");
      return false;
    }
    return true;
  }
  template <class Apply>
  void on_varint(int number, const char* name, Apply apply) {
    if (!claim(number, name, WireType::Varint)) return;
    auto raw = in_.varint();
    if (!raw) {
      status_ = std::unexpected(std::move(raw.error()));
      return;
    }
    apply(*raw);
  }
  template <class Apply>
  void on_bytes(int number, const char* name, Apply apply) {
    if (!claim(number, name, WireType::LengthDelimited)) return;
    auto bytes = in_.length_delimited();
    if (!bytes) {
      status_ = std::unexpected(std::move(bytes.error()));
      return;
    }
    // For a nested message this carries the inner failure, with its locations, to the outer
    // merge_message.
    status_ = apply(*bytes);
  }

 public:
  // Stays empty until a field matches, which gives unknown fields their empty name in a
  // DecodeLocation.
  const char* field_name() const { return field_name_; }

 private:
  Input& in_;
  Key key_;
  int depth_;
  bool matched_ = false;
  const char* field_name_ = "";
  Status status_;
};

template <class M>
Status merge_message(M& m, Input in, int depth) {
  // Fields may come in any order and may repeat; a later number or string replaces the earlier
  // one. Empty input succeeds and leaves the message as it was.
  while (!in.empty()) {
    auto key = read_key(in);
    if (!key) {
      key.error().locations.push_back({message_name<M>(), ""});
      return std::unexpected(std::move(key.error()));
    }
    FieldDecoder decoder(in, *key, depth);
    visit_fields(m, decoder);
    // Exactly one of the two consumes the value; skipping after a match would swallow the field
    // that follows.
    Status status = decoder.matched() ? decoder.status() : skip_field(in, *key, depth);
    if (!status) {
      // Invalid UTF-8 in a resumed lease id first gets IoResume.previous_lease_id here, then
      // StreamOpen.resume one level up.
      status.error().locations.push_back({message_name<M>(), decoder.field_name()});
      return status;
    }
  }
  return {};
}

// Turns a runtime index into a variant alternative by trying each compile-time index in turn. An
// index past the last alternative yields the default Message, a Hello.
template <std::size_t I = 0>
Frame::Message default_message(std::size_t index) {
  if constexpr (I < std::variant_size_v<Frame::Message>) {
    if (index == I) return Frame::Message(std::in_place_index<I>);
    return default_message<I + 1>(index);
  } else {
    return Frame::Message();
  }
}

}  // namespace

// Counts the payload alone, without the frame's length or type byte.
std::size_t encoded_length(const Frame::Message& message) {
  return std::visit([](const auto& m) { return body_length(m); }, message);
}

// Appends to what out already holds and cannot report failure; limits are the caller's concern.
void encode_to(const Frame::Message& message, std::string& out) {
  std::visit(
      [&](const auto& m) {
        Writer writer(&out);
        visit_fields(m, writer);
      },
      message);
}

std::expected<Frame::Message, FrameError> decode(std::uint8_t type,
                                                 std::span<const std::uint8_t> payload) {
  // The caller must have checked that type lies in 1 to 7, as no UnknownType is raised here. Type
  // 2 becomes index 1, a StreamOpen whose fields all hold their defaults before merging.
  Frame::Message message = default_message(static_cast<std::size_t>(type - 1));
  Status status = std::visit([&](auto& m) { return merge_message(m, Input(payload), 0); }, message);
  if (!status) {
    auto& failure = status.error();
    // Locations were gathered from the inside out; FrameError::decode expects the outermost first.
    std::vector<DecodeLocation> outermost_first(failure.locations.rbegin(),
                                                failure.locations.rend());
    return std::unexpected(
        FrameError::decode(std::move(failure.description), std::move(outermost_first)));
  }
  return message;
}

}  // namespace wyr_protocol::codec
