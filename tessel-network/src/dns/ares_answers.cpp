/*
 * Turns the status and bytes that AresChannel delivers for one query into typed records with a
 * cache lifetime, or into a DnsError. A status that settles the outcome ends the work first;
 * otherwise c-ares parses the message and the records are copied out of its structures into our
 * own. Address TTLs come from the parser, while TXT TTLs need a second walk over the same bytes.
 * No state is kept between calls.
 */
#include "ares_answers.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>

namespace tessel_network::dns {
namespace {

// A TTL with its top bit set counts as zero; c-ares hands TTLs over as int.
std::chrono::seconds lifetime_of(long ttl) {
  return std::chrono::seconds(std::max(ttl, 0L));
}

std::uint16_t read16(const unsigned char* at) {
  // Network byte order, high byte first: 0x01 0x2C gives 1 * 256 + 44 = 300. Callers check
  // beforehand that both bytes are inside the message.
  return static_cast<std::uint16_t>(at[0] << 8 | at[1]);
}

// Skips one encoded name at `pos`, compression included, through c-ares' own decoder.
bool skip_name(const std::vector<unsigned char>& message, std::size_t& pos) {
  char* name = nullptr;
  long length = 0;
  const int status = ares_expand_name(message.data() + pos, message.data(),
                                      static_cast<int>(message.size()), &name, &length);
  if (status != ARES_SUCCESS) return false;
  ares_free_string(name);
  // The length is the space the encoded name takes at `pos`, not the size of the decoded text: a
  // bare compression pointer moves `pos` by 2, however long the name it stands for.
  pos += static_cast<std::size_t>(length);
  // Callers subtract `pos` from the unsigned size next; a `pos` past the end would wrap round to a
  // huge remainder.
  return pos <= message.size();
}

// c-ares' TXT reader drops the TTLs: the least TTL of the answer section (a CNAME on the
// way counts too), read from the record headers of a message c-ares has already accepted.
std::optional<long> least_answer_ttl(const std::vector<unsigned char>& message) {
  // The fixed DNS header takes 12 bytes, with the question count at byte 4 and the answer count at
  // byte 6.
  if (message.size() < 12) return std::nullopt;
  const unsigned questions = read16(&message[4]);
  const unsigned answers = read16(&message[6]);
  std::size_t pos = 12;
  for (unsigned i = 0; i < questions; ++i) {
    if (!skip_name(message, pos) || message.size() - pos < 4) return std::nullopt;
    pos += 4;
  }
  std::optional<long> least;
  for (unsigned i = 0; i < answers; ++i) {
    // After the name come type (2 bytes), class (2), TTL (4) and data length (2). The name must be
    // skipped first, since the size check relies on the new `pos`.
    if (!skip_name(message, pos) || message.size() - pos < 10) return std::nullopt;
    const std::uint32_t ttl = std::uint32_t{message[pos + 4]} << 24 |
                              std::uint32_t{message[pos + 5]} << 16 |
                              std::uint32_t{message[pos + 6]} << 8 | message[pos + 7];
    const std::size_t data_length = read16(&message[pos + 8]);
    pos += 10;
    if (message.size() - pos < data_length) return std::nullopt;
    pos += data_length;
    // Above 2147483647 the top bit is set. Such a record pulls the whole answer's lifetime down to
    // zero; otherwise TTLs of 300 and 60 give 60.
    const long value = ttl > std::numeric_limits<std::int32_t>::max() ? 0L : static_cast<long>(ttl);
    least = least ? std::min(*least, value) : value;
  }
  // Still empty when the header announces no answers, which txt_answer treats as a bad answer.
  return least;
}

// Statuses that still mean an answer: ENODATA is a name without records of the type.
template <class T>
std::optional<DnsResult<Answer<T>>> settled_by_status(const RawAnswer& raw) {
  // An empty optional tells the caller to go on and parse the message. ENODATA becomes a success
  // with no records and a lifetime of zero.
  if (raw.status == ARES_ENODATA) return Answer<T>{};
  if (raw.status != ARES_SUCCESS) return std::unexpected(error_from_status(raw.status));
  return std::nullopt;
}

int length_of(const RawAnswer& raw) {
  return static_cast<int>(raw.message.size());
}

// `bytes_of` picks the address out of c-ares' record of it.
template <class Address, class Ttl, class Parse, class BytesOf>
DnsResult<Answer<std::vector<Address>>> address_answer(const RawAnswer& raw, Parse parse,
                                                       BytesOf bytes_of) {
  if (auto settled = settled_by_status<std::vector<Address>>(raw)) return std::move(*settled);
  // Every address record takes more than 12 bytes: room for all of them.
  std::vector<Ttl> found(raw.message.size() / 12 + 1);
  // Passed in as the capacity of `found`, handed back as the number of entries filled. A 60-byte
  // message makes room for 60 / 12 + 1 = 6.
  int count = static_cast<int>(found.size());
  const int status = parse(raw.message.data(), length_of(raw), nullptr, found.data(), &count);
  // A query can succeed and its message still hold no address of this type, so ENODATA is checked
  // again here.
  if (status == ARES_ENODATA) return Answer<std::vector<Address>>{};
  if (status != ARES_SUCCESS) return std::unexpected(error_from_status(status));
  Answer<std::vector<Address>> answer;
  std::optional<long> least;
  for (int i = 0; i < count; ++i) {
    typename Address::bytes_type bytes;
    static_assert(sizeof(*bytes_of(found[i])) == sizeof(bytes));
    // Both sides hold the address in network order, so the bytes are copied unswapped.
    std::memcpy(bytes.data(), bytes_of(found[i]), bytes.size());
    answer.records.emplace_back(bytes);
    least = least ? std::min<long>(*least, found[i].ttl) : found[i].ttl;
  }
  if (least) answer.lifetime = lifetime_of(*least);
  return answer;
}

}  // namespace

// Several codes fold into one error. ARES_SUCCESS and ARES_ENODATA would fall to the default and
// become failures, so callers settle both before calling.
DnsError error_from_status(int status) {
  switch (status) {
    case ARES_ETIMEOUT:
      return DnsError::timed_out();
    case ARES_ENOTFOUND:
      return DnsError::not_found();
    case ARES_ESERVFAIL:
    case ARES_EREFUSED:
    case ARES_ENOTIMP:
    case ARES_EFORMERR:
      return DnsError::server_failure();
    case ARES_EBADRESP:
      return DnsError::bad_answer();
    case ARES_ECONNREFUSED:
      return DnsError::unreachable();
    case ARES_EBADNAME:
    case ARES_EBADQUERY:
      return DnsError::bad_name();
    // BuiltinDnsClient delivers ECANCELLED itself when the channel is gone before the query is
    // sent; EDESTRUCTION comes from destroying a channel with queries in flight.
    case ARES_ECANCELLED:
    case ARES_EDESTRUCTION:
      return DnsError::cancelled();
    default:
      return DnsError::failed();
  }
}

DnsResult<Answer<std::vector<asio::ip::address_v4>>> ipv4_answer(const RawAnswer& raw) {
  return address_answer<asio::ip::address_v4, ares_addrttl>(
      raw, ares_parse_a_reply, [](const ares_addrttl& entry) { return &entry.ipaddr; });
}

DnsResult<Answer<std::vector<asio::ip::address_v6>>> ipv6_answer(const RawAnswer& raw) {
  return address_answer<asio::ip::address_v6, ares_addr6ttl>(
      raw, ares_parse_aaaa_reply, [](const ares_addr6ttl& entry) { return &entry.ip6addr; });
}

DnsResult<Answer<std::vector<TxtRecord>>> txt_answer(const RawAnswer& raw) {
  if (auto settled = settled_by_status<std::vector<TxtRecord>>(raw)) return std::move(*settled);
  ares_txt_ext* first = nullptr;
  const int status = ares_parse_txt_reply_ext(raw.message.data(), length_of(raw), &first);
  if (status == ARES_ENODATA) return Answer<std::vector<TxtRecord>>{};
  if (status != ARES_SUCCESS) return std::unexpected(error_from_status(status));
  Answer<std::vector<TxtRecord>> answer;
  for (const ares_txt_ext* part = first; part; part = part->next) {
    // The list holds strings, not records. Strings "a" (start), "b", "c" (start) become two
    // records, {a, b} and {c}. The empty() test makes sure back() has a record to return.
    if (part->record_start || answer.records.empty()) answer.records.emplace_back();
    auto& strings = answer.records.back().strings;
    if (part->length == 0) {
      strings.emplace_back();
    } else {
      // The explicit length keeps NUL bytes inside a TXT string, which a plain C string would cut
      // short.
      strings.emplace_back(reinterpret_cast<const char*>(part->txt), part->length);
    }
  }
  ares_free_data(first);
  const auto least = least_answer_ttl(raw.message);
  // Records without a readable TTL are dropped, and the lookup fails instead.
  if (!least) return std::unexpected(DnsError::bad_answer());
  answer.lifetime = lifetime_of(*least);
  return answer;
}

}  // namespace tessel_network::dns
