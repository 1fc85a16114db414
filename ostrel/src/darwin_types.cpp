/*
 * Maps the system's numeric codes, interface names and metadata texts to interface types, and
 * media words to link speeds. The type sources differ in how they report a miss: some return
 * nothing, one keeps the raw code and one returns Unknown. The refinement step then decides
 * whether a type from metadata may replace the one already held. The media part is separate and
 * works only on the bits of the word passed in.
 */
#include <array>

#include "ostrel/darwin.hpp"

namespace ostrel::interface::types {

std::string_view kind_name(Kind kind) {
  // Indexed by the enumerator's value, so order and size must follow Kind exactly. A new kind
  // needs its name at the same position, or the names after it shift.
  static constexpr std::array<std::string_view, 23> names = {"Unknown",
                                                             "Ethernet",
                                                             "TokenRing",
                                                             "Fddi",
                                                             "BasicIsdn",
                                                             "PrimaryIsdn",
                                                             "Ppp",
                                                             "Loopback",
                                                             "Ethernet3Megabit",
                                                             "SerialLineIp",
                                                             "Atm",
                                                             "Modem",
                                                             "Wireless80211",
                                                             "Type149",
                                                             "Type150",
                                                             "Type151",
                                                             "Aal5",
                                                             "Tunnel",
                                                             "Ieee1394",
                                                             "Cellular",
                                                             "Bridge",
                                                             "PeerToPeerWireless",
                                                             "Other"};
  return names[static_cast<std::size_t>(kind)];
}

}  // namespace ostrel::interface::types

namespace ostrel::os::darwin {

namespace types {

// An unlisted code is kept inside Other, so 200 becomes Other with code 200, and 0 becomes Other
// rather than Unknown. Tunnel, Bridge, Cellular and PeerToPeerWireless never come from here.
InterfaceType from_type_code(std::uint32_t code) {
  using K = InterfaceType::Kind;
  switch (code) {
    case 6:
      return {K::Ethernet};
    case 9:
      return {K::TokenRing};
    case 15:
      return {K::Fddi};
    case 20:
      return {K::BasicIsdn};
    case 21:
      return {K::PrimaryIsdn};
    case 23:
      return {K::Ppp};
    case 24:
      return {K::Loopback};
    case 26:
      return {K::Ethernet3Megabit};
    case 28:
      return {K::SerialLineIp};
    case 37:
      return {K::Atm};
    case 48:
      return {K::Modem};
    case 49:
      return {K::Aal5};
    case 71:
      return {K::Wireless80211};
    case 144:
      return {K::Ieee1394};
    case 149:
      return {K::Type149};
    case 150:
      return {K::Type150};
    case 151:
      return {K::Type151};
    default:
      return InterfaceType::other(code);
  }
}

// Matches by prefix, so utun3 is a tunnel, while en0 gives nothing and leaves the choice to
// another source.
std::optional<InterfaceType> interface_type_by_name(std::string_view name) {
  using K = InterfaceType::Kind;
  // The shortest prefix tested has three letters, so a shorter name cannot match.
  if (name.size() < 3) return std::nullopt;
  if (name.starts_with("awdl")) return InterfaceType{K::PeerToPeerWireless};
  if (name.starts_with("utun") || name.starts_with("gif") || name.starts_with("stf"))
    return InterfaceType{K::Tunnel};
  if (name.starts_with("bridge")) return InterfaceType{K::Bridge};
  return std::nullopt;
}

// Unlike from_type_code, an unlisted code gives nothing, so the caller can tell that this source
// had no answer.
std::optional<InterfaceType> from_functional_type(std::uint32_t code) {
  using K = InterfaceType::Kind;
  switch (code) {
    case 1:
      return InterfaceType{K::Loopback};
    case 2:
      return InterfaceType{K::Ethernet};
    case 3:
      return InterfaceType{K::Wireless80211};
    case 4:
      return InterfaceType{K::PeerToPeerWireless};
    case 5:
      return InterfaceType{K::Cellular};
    default:
      return std::nullopt;
  }
}

// The comparison is exact and case-sensitive. Unknown is the answer for other texts, and
// refine_by_metadata reads it as no information.
InterfaceType from_sc_type_name(std::string_view text) {
  using K = InterfaceType::Kind;
  if (text == "Ethernet") return {K::Ethernet};
  if (text == "IEEE80211" || text == "AirPort") return {K::Wireless80211};
  if (text == "PPP") return {K::Ppp};
  if (text == "Modem") return {K::Modem};
  if (text == "Loopback") return {K::Loopback};
  if (text == "WWAN") return {K::Cellular};
  if (text == "Bridge") return {K::Bridge};
  return {K::Unknown};
}

// Metadata fills in a type that is Unknown or Other, and otherwise may only make Ethernet more
// specific. A Tunnel stays a Tunnel even if the metadata says Ethernet.
InterfaceType refine_by_metadata(InterfaceType current, InterfaceType metadata) {
  using K = InterfaceType::Kind;
  if (current.kind == K::Unknown || current.kind == K::Other) {
    // Keeping the current value here preserves the raw code of an Other type.
    return metadata.kind == K::Unknown ? current : metadata;
  }
  if (current.kind == K::Ethernet) {
    switch (metadata.kind) {
      case K::Loopback:
      case K::Wireless80211:
      case K::Cellular:
      case K::Bridge:
        return metadata;
      // Ethernet with metadata such as Ppp or Modem remains Ethernet.
      default:
        return current;
    }
  }
  return current;
}

}  // namespace types

namespace media {

namespace {

// The 64-bit type matters: 10 * kGb already exceeds what 32 bits hold.
constexpr std::uint64_t kMb = 1'000'000;
constexpr std::uint64_t kGb = 1'000'000'000;

// Both ends are inclusive. Spans within a table do not overlap, so the order of entries does not
// affect the result.
struct Span {
  std::uint8_t first, last;
  std::uint64_t rate;
};

// Nominal speeds of the media subtypes by extended-subtype group.
constexpr Span kGroup0[] = {{3, 5, 10 * kMb},   {6, 10, 100 * kMb},   {11, 11, kGb},
                            {12, 13, 10 * kMb}, {14, 16, kGb},        {17, 17, kMb},
                            {18, 21, 10 * kGb}, {22, 22, 2500 * kMb}, {23, 23, 5 * kGb},
                            {24, 25, kGb},      {26, 29, 10 * kGb},   {30, 30, 20 * kGb}};
// Subtype 14 has no entry and thus no rate; gaps in the other tables behave the same way.
constexpr Span kGroup1[] = {
    {0, 0, 2500 * kMb}, {1, 3, 10 * kGb},    {4, 4, 2500 * kMb},  {5, 6, 40 * kGb},
    {7, 7, 50 * kGb},   {8, 8, 25 * kGb},    {9, 9, kGb},         {10, 10, 10 * kGb},
    {11, 13, 40 * kGb}, {15, 18, 100 * kGb}, {19, 19, 56 * kGb},  {20, 20, 100 * kMb},
    {21, 23, 25 * kGb}, {24, 25, 50 * kGb},  {26, 26, 25 * kGb},  {27, 27, 10 * kGb},
    {28, 29, 25 * kGb}, {30, 30, 100 * kMb}, {31, 31, 2500 * kMb}};
constexpr Span kGroup2[] = {{0, 0, 5 * kGb},    {1, 4, 25 * kGb},   {5, 6, 5 * kGb},
                            {7, 7, 25 * kGb},   {8, 10, 40 * kGb},  {11, 21, 50 * kGb},
                            {22, 22, 25 * kGb}, {23, 24, 50 * kGb}, {25, 31, 100 * kGb}};
constexpr Span kGroup3[] = {{0, 6, 100 * kGb}, {7, 16, 200 * kGb}, {17, 21, 400 * kGb}};

// Takes the table by reference to keep its length, which lets one function serve tables of
// different sizes.
template <std::size_t N>
std::optional<std::uint64_t> look_up(const Span (&table)[N], std::uint32_t subtype) {
  for (const Span& span : table) {
    if (subtype >= span.first && subtype <= span.last) return span.rate;
  }
  return std::nullopt;
}

}  // namespace

// The low five bits are the subtype and bits 16 to 19 select the table. For 0x10005 that is
// subtype 5 of group 1, 40 Gb/s; the same subtype in group 0 is 10 Mb/s.
std::optional<std::uint64_t> rate_bps(std::uint32_t active) {
  const std::uint32_t subtype = active & 0x1f;
  switch ((active >> 16) & 0xf) {
    case 0:
      return look_up(kGroup0, subtype);
    case 1:
      return look_up(kGroup1, subtype);
    case 2:
      return look_up(kGroup2, subtype);
    case 3:
      return look_up(kGroup3, subtype);
    default:
      return std::nullopt;
  }
}

bool is_autoselect(std::uint32_t current) {
  // The mask covers the same two fields that rate_bps reads. Both must be zero: 0x10000 has
  // subtype 0 but belongs to group 1, where it means 2.5 Gb/s.
  return (current & 0xf001f) == 0;
}

}  // namespace media

}  // namespace ostrel::os::darwin
