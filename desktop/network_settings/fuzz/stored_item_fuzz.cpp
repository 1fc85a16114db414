// Any bytes as the stored relay item: loading answers the record, or exactly one of the two
// fixed failures, never a crash and never a half-read record. A record loaded is one the
// peer service can use; written back and loaded again it is the same record; its answer to
// the page never carries the key; and a change merged into it keeps the rules.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "agent_tessel_desktop_lib/network_settings/errors.hpp"
#include "agent_tessel_desktop_lib/network_settings/network_settings.hpp"
#include "tessel_network/relay_url.hpp"

namespace {

namespace settings = agent_tessel_desktop_lib::network_settings;
using quorvel::keychain::Bytes;
using quorvel::keychain::KeychainFailure;

void check(bool condition) {
  if (!condition) std::abort();
}

// One item in memory, under the one service and account the settings use.
class OneItem final : public quorvel::keychain::Keychain {
 public:
  std::expected<Bytes, KeychainFailure> read(std::string_view service,
                                             std::string_view account) override {
    check(service == settings::SettingsItem{}.service &&
          account == settings::SettingsItem{}.account);
    return data;
  }
  std::expected<void, KeychainFailure> store(std::string_view service, std::string_view account,
                                             const Bytes& bytes) override {
    check(service == settings::SettingsItem{}.service &&
          account == settings::SettingsItem{}.account);
    data = bytes;
    return {};
  }
  Bytes data;
};

void check_answer(const settings::StoredNetwork& record) {
  const auto answer = record.settings().to_json();
  check(answer.size() == 3 && answer.contains("has_access_key") && !answer.contains("access_key"));
  check(answer["has_access_key"].get<bool>() == record.access_key.has_value());
}

void check_usable(const settings::StoredNetwork& record) {
  auto network = record.network();
  check(network.has_value());
  if (!record.enabled) {
    check(!network->relay_url && !network->relay_access_key && network->direct_addresses.empty());
    return;
  }
  // The peer service gets the URL in its canonical form, which is its own canonical form.
  check(network->relay_url.has_value());
  check(tessel_network::canonical_relay_url(*network->relay_url) == network->relay_url);
  check(network->relay_access_key == record.access_key);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  OneItem item;
  item.data.assign(data, data + size);
  auto loaded = settings::load(item);
  if (!loaded) {
    check(loaded.error() == settings::credential_error() ||
          loaded.error() == settings::invalid_network());
    // Only a readable record that is enabled with an unusable URL or key is invalid.
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto record = settings::StoredNetwork::from_text(text);
    check((loaded.error() == settings::invalid_network()) ==
          (record.has_value() && record->enabled && !record->network()));
    return 0;
  }
  check_usable(*loaded);
  check_answer(*loaded);

  // Written back and loaded again: the same record, in the compact text of our own.
  check(settings::save(item, *loaded).has_value());
  auto again = settings::load(item);
  check(again.has_value() && *again == *loaded);
  check(settings::StoredNetwork::from_text(loaded->to_text()) == *loaded);

  // The same bytes read as a change from the page: merged, the record keeps every rule.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = quorvel::json::parse_strict(text);
  if (!parsed) return 0;
  std::vector<const quorvel::json::Json*> changes{&*parsed};
  if (parsed->is_object() && parsed->contains("change")) changes.push_back(&(*parsed)["change"]);
  for (const auto* value : changes) {
    auto update = settings::read_update(*value);
    if (!update) continue;
    auto merged = loaded->updated(*update);
    if (!merged) {
      check(merged.error() == settings::invalid_network());
      continue;
    }
    check(merged->enabled == update->enabled);
    check(tessel_network::canonical_relay_url(merged->relay_url) == merged->relay_url);
    if (!update->access_key)
      check(merged->access_key == loaded->access_key);
    else if (update->access_key->empty())
      check(!merged->access_key);
    else
      check(merged->access_key == update->access_key);
    check_usable(*merged);
    check(settings::save(item, *merged).has_value());
    auto stored = settings::load(item);
    check(stored.has_value() && *stored == *merged);
  }
  return 0;
}
