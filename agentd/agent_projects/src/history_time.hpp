#pragma once
// History time texts from the three kinds of source value. A value outside the years
// the text can carry (0000 to 9999) gives no time.

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>

namespace agentd::agent_projects {

std::optional<std::string> time_text_from_millis(std::int64_t milliseconds_since_epoch);
std::optional<std::string> time_text_from_seconds(std::int64_t seconds_since_epoch);
std::optional<std::string> time_text_from_modification(const struct stat& info);

// Byte order of the texts is time order; a present time is greater than an absent one.
bool is_later(const std::optional<std::string>& a, const std::optional<std::string>& b);
const std::optional<std::string>& later_of(const std::optional<std::string>& a,
                                           const std::optional<std::string>& b);

}  // namespace agentd::agent_projects
