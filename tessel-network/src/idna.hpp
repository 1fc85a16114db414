#pragma once
// International domain names to their ASCII form, through ICU.

#include <optional>
#include <string>

namespace tessel_network {

// UTS 46 ToASCII with the URL Standard's flags: CheckHyphens and VerifyDnsLength off,
// CheckBidi and CheckJoiners on, non-transitional, UseSTD3ASCIIRules off. Nothing for a
// domain that fails, or when ICU cannot be opened.
std::optional<std::string> domain_to_ascii(const std::string& domain);

}  // namespace tessel_network
