#pragma once
// The one error value that leaves the daemon, the agent runtime and the peer service.

#include <expected>
#include <string>
#include <string_view>

namespace agentd::types {

struct TesselError {
  std::string code;     // snake_case, e.g. "invalid_params"
  std::string message;  // one fixed English sentence, shown unchanged to the user

  static TesselError create(std::string_view code, std::string_view message) {
    return TesselError{std::string(code), std::string(message)};
  }
  bool operator==(const TesselError&) const = default;
};

template <class T = void>
using Result = std::expected<T, TesselError>;

inline std::unexpected<TesselError> fail(std::string_view code, std::string_view message) {
  return std::unexpected(TesselError::create(code, message));
}

// ("invalid_params", message): for rules whose caller words the message.
TesselError invalid(std::string_view message);

// ("storage_error", ...): every failure of the data folder or the metadata store.
// The cause is deliberately not taken: it is neither kept nor logged.
TesselError storage_error();

}  // namespace agentd::types
