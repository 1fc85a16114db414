#pragma once
// The login keyring of a throw-away gnome-keyring, locked and unlocked from a test. The
// Secret Service's own Unlock only opens a prompt for the user, so the unlock goes through
// gnome-keyring's master-password call, which is what a completed prompt amounts to.

#include <expected>
#include <string>
#include <string_view>

namespace quorvel::keychain::testing {

// The password the tests' keyrings are created with: what gnome-keyring-daemon --unlock read
// from `printf 'quorvel-test\n'`, its line end included.
inline constexpr std::string_view keyring_password = "quorvel-test\n";

// A service name of its own per call, so reruns against one keyring never collide.
std::string unique_service();

// On the bus at `bus_address`; an error is the text of the failed call.
std::expected<void, std::string> lock_login_keyring(const std::string& bus_address);
std::expected<void, std::string> unlock_login_keyring(const std::string& bus_address,
                                                      std::string_view password = keyring_password);

}  // namespace quorvel::keychain::testing
