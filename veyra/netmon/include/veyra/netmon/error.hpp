#pragma once
// The monitor's failures: its own enumerations, each value with where it was made and
// its chain of sources.

#include <optional>
#include <source_location>
#include <string>
#include <system_error>

namespace veyra::netmon::bsd {

struct Error {
  std::error_code source;
  std::source_location location;

  static Error io(std::error_code source,
                  std::source_location at = std::source_location::current()) {
    return {source, at};
  }
  std::string message() const { return "IO"; }
  // The message followed by its sources'.
  std::string to_string() const;
  std::string debug_string() const;
};

}  // namespace veyra::netmon::bsd

namespace veyra::netmon {

struct Error {
  enum class Kind { ChannelClosed, Actor };
  Kind kind;
  std::optional<bsd::Error> source;  // Actor
  std::source_location location;

  static Error channel_closed(std::source_location at = std::source_location::current()) {
    return {Kind::ChannelClosed, std::nullopt, at};
  }
  static Error actor(bsd::Error source, std::source_location at = std::source_location::current()) {
    return {Kind::Actor, std::move(source), at};
  }
  std::string message() const {
    return kind == Kind::ChannelClosed ? "channel closed" : "actor error";
  }
  std::string to_string() const;
  std::string debug_string() const;
};

}  // namespace veyra::netmon
