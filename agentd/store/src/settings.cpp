// The metadata rows: the host's settings and the peer endpoint's saved bind addresses.

#include "agentd/store/store.hpp"

#include "locked.hpp"
#include "quorvel/json/json.hpp"
#include "quorvel/text/ip_endpoint.hpp"
#include "sqlite.hpp"

namespace agentd::store {

using types::storage_error;

namespace {

// Used when no settings were ever saved, and in place of the legacy name below.
constexpr std::string_view default_device_name = "Quorvel";
// Matched exactly when settings are read, so a stored name that differs in any character is kept
// as the user's own.
constexpr std::string_view legacy_default_device_name = "Agent Tessel";

// The endpoint binds one wildcard socket per family, always on a fixed non-zero port.
bool is_valid_bind_list(const std::vector<asio::ip::udp::endpoint>& addresses) {
  // An empty list would leave nothing to bind, and two entries are enough for one IPv4 and one
  // IPv6 socket.
  if (addresses.empty() || addresses.size() > 2) return false;
  int v4 = 0;
  int v6 = 0;
  for (const auto& address : addresses) {
    if (address.port() == 0 || !address.address().is_unspecified()) return false;
    (address.address().is_v4() ? v4 : v6) += 1;
  }
  return v4 <= 1 && v6 <= 1;
}

}  // namespace

// Falls back to the default name only when the row is absent. Settings that exist but cannot be
// decoded give an error, so damage does not quietly reset them.
Result<types::AppSettings> Store::settings() {
  return guarded([&]() -> Result<types::AppSettings> {
    auto conn = this->conn();
    if (!conn) return std::unexpected(conn.error());
    auto text =
        sqlite::first_text(conn->statements(), "SELECT value FROM metadata WHERE key='settings'");
    conn->release();
    if (!text) return std::unexpected(text.error());
    if (!*text) return types::AppSettings{std::string(default_device_name)};
    auto settings = types::app_settings_from_json(**text);
    if (!settings) return std::unexpected(storage_error());
    // Changes only the returned copy; the row keeps the old name until save_settings() writes it,
    // so this check is needed on every read.
    if (settings->device_name == legacy_default_device_name) {
      settings->device_name = default_device_name;
    }
    return *settings;
  });
}

// Replaces the one 'settings' row with the complete object, so a caller changing one field must
// pass the others with their current values.
Result<> Store::save_settings(const types::AppSettings& settings) {
  return guarded([&]() -> Result<> {
    const std::string text = types::to_json_text(settings);
    auto conn = this->conn();
    if (!conn) return std::unexpected(conn.error());
    auto saved = sqlite::execute(conn->statements(),
                                 "INSERT INTO metadata(key,value) VALUES('settings',?1) "
                                 "ON CONFLICT(key) DO UPDATE SET value=excluded.value",
                                 {text});
    if (!saved) return std::unexpected(saved.error());
    return {};
  });
}

// An empty optional means that no addresses were ever saved. A row that is present but malformed,
// or that holds an empty array, is an error, so the caller can tell "not chosen yet" from
// "unreadable".
Result<std::optional<std::vector<asio::ip::udp::endpoint>>> Store::network_bind_addrs() {
  using Addresses = std::vector<asio::ip::udp::endpoint>;
  return guarded([&]() -> Result<std::optional<Addresses>> {
    auto conn = this->conn();
    if (!conn) return std::unexpected(conn.error());
    auto text = sqlite::first_text(conn->statements(),
                                   "SELECT value FROM metadata WHERE key='network_bind_addrs_v1'");
    // The text is a copy, so parsing and checking need no connection.
    conn->release();
    if (!text) return std::unexpected(text.error());
    if (!*text) return std::optional<Addresses>();

    auto json = quorvel::json::parse_strict(**text);
    if (!json || !json->is_array()) return std::unexpected(storage_error());
    Addresses addresses;
    for (const auto& entry : *json) {
      // One bad entry refuses the list; skipping it would bind fewer sockets than were saved.
      if (!entry.is_string()) return std::unexpected(storage_error());
      auto address =
          quorvel::text::parse_endpoint<asio::ip::udp>(entry.get_ref<const std::string&>());
      if (!address) return std::unexpected(storage_error());
      addresses.push_back(*address);
    }
    // Each entry can be well formed while the list is not, so the count, ports and families are
    // checked once all are parsed.
    if (!is_valid_bind_list(addresses)) return std::unexpected(storage_error());
    return std::optional<Addresses>(std::move(addresses));
  });
}

// Stores the list as a JSON array of strings without checking it. The caller must pass at most one
// wildcard address per family, with non-zero ports, because network_bind_addrs() refuses anything
// else when it loads the row.
Result<> Store::save_network_bind_addrs(std::span<const asio::ip::udp::endpoint> addresses) {
  return guarded([&]() -> Result<> {
    quorvel::json::Json list = quorvel::json::Json::array();
    for (const auto& address : addresses) list.push_back(quorvel::text::endpoint_text(address));
    const std::string text = quorvel::json::dump_compact(list);
    auto conn = this->conn();
    if (!conn) return std::unexpected(conn.error());
    auto saved =
        sqlite::execute(conn->statements(),
                        "INSERT INTO metadata(key,value) VALUES('network_bind_addrs_v1',?1) "
                        "ON CONFLICT(key) DO UPDATE SET value=excluded.value",
                        {text});
    if (!saved) return std::unexpected(saved.error());
    return {};
  });
}

}  // namespace agentd::store
