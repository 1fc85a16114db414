#pragma once
// What ended an attempt at a relay, in a few plain words for people (the panel shows them).

#include <string_view>

namespace quorvel::peer::detail {

inline constexpr std::string_view kRelayFull = "the relay is full";
inline constexpr std::string_view kNothingListens = "nothing listens at the relay's address";
inline constexpr std::string_view kCertificateNotTrusted = "the relay's certificate is not trusted";

}  // namespace quorvel::peer::detail
