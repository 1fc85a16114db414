/*
 * Moves one relay settings record between a keychain item and memory, as JSON text. Both readers
 * take a missing item as the defaults and write nothing back. They differ on an item that cannot
 * be used: load answers an error, while load_usable answers the defaults together with the reason.
 * save writes the record it is given without validating it.
 */
#include "agent_tessel_desktop_lib/network_settings/errors.hpp"
#include "agent_tessel_desktop_lib/network_settings/network_settings.hpp"

namespace agent_tessel_desktop_lib::network_settings {

using quorvel::keychain::KeychainFailure;

agentd::types::Result<StoredNetwork> load(quorvel::keychain::Keychain& keychain,
                                          SettingsItem item) {
  auto data = keychain.read(item.service, item.account);
  if (!data) {
    // Nothing saved yet is a normal state, not a failure; any other keychain failure, such as a
    // refused read, becomes the credential error.
    if (data.error() == KeychainFailure::item_not_found) return StoredNetwork::defaults();
    return std::unexpected(credential_error());
  }
  const std::string_view text(reinterpret_cast<const char*>(data->data()), data->size());
  auto record = StoredNetwork::from_text(text);
  if (!record) return std::unexpected(credential_error());
  // An enabled record the peer service could not use is refused as a whole.
  if (auto network = record->network(); !network) return std::unexpected(network.error());
  return std::move(*record);
}

agentd::types::Result<UsableNetwork> load_usable(quorvel::keychain::Keychain& keychain,
                                                 SettingsItem item) {
  auto data = keychain.read(item.service, item.account);
  if (!data) {
    if (data.error() == KeychainFailure::item_not_found) {
      return UsableNetwork{StoredNetwork::defaults(), std::nullopt};
    }
    // A refused read stays an error even here, because falling back to the defaults would hide a
    // stored record that was merely out of reach.
    return std::unexpected(credential_error());
  }
  const std::string_view text(reinterpret_cast<const char*>(data->data()), data->size());
  auto record = StoredNetwork::from_text(text);
  if (!record) {
    return UsableNetwork{StoredNetwork::defaults(),
                         "the item is not a JSON object with a boolean enabled, a string "
                         "relay_url and an access_key string or null"};
  }
  // problem() finds fault only with enabled records, so a disabled one comes back with its values
  // as stored, even an http URL.
  if (auto problem = record->problem()) return UsableNetwork{StoredNetwork::defaults(), problem};
  return UsableNetwork{std::move(*record), std::nullopt};
}

agentd::types::Result<> save(quorvel::keychain::Keychain& keychain, const StoredNetwork& record,
                             SettingsItem item) {
  const std::string text = record.to_text();
  const quorvel::keychain::Bytes data(text.begin(), text.end());
  if (!keychain.store(item.service, item.account, data)) {
    return std::unexpected(credential_error());
  }
  return {};
}

}  // namespace agent_tessel_desktop_lib::network_settings
