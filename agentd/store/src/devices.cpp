// Paired devices and the authorization check every device action passes.

#include <algorithm>

#include "agentd/store/errors.hpp"
#include "agentd/store/store.hpp"
#include "locked.hpp"
#include "quorvel/json/json.hpp"
#include "sqlite.hpp"

namespace agentd::store {

using types::storage_error;

namespace {

// One bad element rejects the whole list, so a damaged row never yields a shortened set of
// permissions: ["a","b"] gives two words, ["a",3] gives none. An empty array decodes to an empty
// vector, which check_permissions then refuses.
std::optional<std::vector<std::string>> permissions_from_json(std::string_view text) {
  auto json = quorvel::json::parse_strict(text);
  if (!json || !json->is_array()) return std::nullopt;
  std::vector<std::string> words;
  for (const auto& word : *json) {
    if (!word.is_string()) return std::nullopt;
    words.push_back(word.get<std::string>());
  }
  return words;
}

std::string permissions_to_json(std::span<const std::string> permissions) {
  quorvel::json::Json list = quorvel::json::Json::array();
  for (const auto& word : permissions) list.push_back(word);
  return quorvel::json::dump_compact(list);
}

// Reads columns by position, so the order must match the SELECT in devices(): id, name, paired_at,
// last_seen, permissions. Connection and path_kind keep their defaults.
Result<types::PairedDevice> device_from_row(const sqlite::Statement& row) {
  auto id = row.text(0);
  auto name = row.text(1);
  auto paired_at = row.text(2);
  auto last_seen = row.optional_text(3);
  auto permissions_text = row.text(4);
  // For last_seen this tests whether the column could be read, not whether it holds a time; a NULL
  // passes and stays null in the record.
  if (!id || !name || !paired_at || !last_seen || !permissions_text) {
    return std::unexpected(storage_error());
  }
  auto permissions = permissions_from_json(*permissions_text);
  if (!permissions) return std::unexpected(storage_error());
  types::PairedDevice device;
  device.device_id = std::move(*id);
  device.name = std::move(*name);
  device.paired_at = std::move(*paired_at);
  device.last_seen = std::move(*last_seen);
  device.permissions = std::move(*permissions);
  return device;
}

}  // namespace

// The upsert names no last_seen column, which is why a repeated grant keeps the stored value while
// the returned record, built from the arguments alone, shows none.
Result<types::PairedDevice> Store::grant(std::string_view device_id, std::string_view name,
                                         std::span<const std::string> permissions) {
  return guarded([&]() -> Result<types::PairedDevice> {
    types::PairedDevice device;
    device.device_id = device_id;
    device.name = name;
    device.paired_at = now_text();
    device.permissions.assign(permissions.begin(), permissions.end());
    const std::string permissions_text = permissions_to_json(permissions);

    // Taken only after the time and the JSON text are ready: a failure escaping while the
    // connection is held would disable the store, and other callers wait less.
    auto conn = this->conn();
    if (!conn) return std::unexpected(conn.error());
    auto granted = sqlite::execute(
        conn->statements(),
        "INSERT INTO devices(id,name,paired_at,permissions,revoked) VALUES(?1,?2,?3,?4,0) "
        "ON CONFLICT(id) DO UPDATE SET name=excluded.name,paired_at=excluded.paired_at,"
        "permissions=excluded.permissions,revoked=0",
        {device_id, name, device.paired_at, permissions_text});
    // Whatever the write's outcome: a check must not keep what it read before.
    devices_revision_.fetch_add(1, std::memory_order_acq_rel);
    if (!granted) return std::unexpected(granted.error());
    return device;
  });
}

// The UPDATE matches on id whether or not the row is already revoked, so a second revocation still
// changes one row and succeeds; zero rows means the id was never granted.
Result<> Store::revoke(std::string_view device_id) {
  return guarded([&]() -> Result<> {
    auto conn = this->conn();
    if (!conn) return std::unexpected(conn.error());
    auto changed = sqlite::execute(conn->statements(), "UPDATE devices SET revoked=1 WHERE id=?1",
                                   {device_id});
    // Moved before either error return, so DevicePermissions reads again even after a failed
    // write. If it kept its list at revision 4, this makes it 5 and the next check queries the
    // store.
    devices_revision_.fetch_add(1, std::memory_order_acq_rel);
    if (!changed) return std::unexpected(changed.error());
    if (*changed == 0) return std::unexpected(errors::device_not_paired());
    return {};
  });
}

// The row count is ignored, so an unknown or revoked device is a success. The revision stays put
// because last_seen has no bearing on permissions, and moving it would only force needless reads.
Result<> Store::seen(std::string_view device_id) {
  return guarded([&]() -> Result<> {
    const std::string time = now_text();
    auto conn = this->conn();
    if (!conn) return std::unexpected(conn.error());
    auto changed = sqlite::execute(conn->statements(),
                                   "UPDATE devices SET last_seen=?2 WHERE id=?1 AND revoked=0",
                                   {device_id, time});
    if (!changed) return std::unexpected(changed.error());
    return {};
  });
}

// Granting a device again rewrites paired_at, so it moves behind devices paired earlier.
Result<std::vector<types::PairedDevice>> Store::devices() {
  return guarded([&]() -> Result<std::vector<types::PairedDevice>> {
    auto conn = this->conn();
    if (!conn) return std::unexpected(conn.error());
    auto rows = conn->statements().prepare(

        "SELECT id,name,paired_at,last_seen,permissions FROM devices WHERE revoked=0 "
        "ORDER BY paired_at");
    if (!rows) return std::unexpected(rows.error());
    std::vector<types::PairedDevice> devices;
    for (;;) {
      auto step = rows->step();
      if (!step) return std::unexpected(step.error());
      if (*step == sqlite::Step::done) return devices;
      auto device = device_from_row(*rows);
      // A single undecodable row fails the whole listing rather than being left out.
      if (!device) return std::unexpected(device.error());
      devices.push_back(std::move(*device));
    }
  });
}

Result<std::vector<std::string>> Store::permissions(std::string_view device_id) {
  return guarded([&]() -> Result<std::vector<std::string>> {
    auto conn = this->conn();
    if (!conn) return std::unexpected(conn.error());
    auto text = sqlite::first_text(conn->statements(),
                                   "SELECT permissions FROM devices WHERE id=?1 AND revoked=0",
                                   {device_id});
    // The row's text is already in hand, so the JSON is parsed without holding up other users of
    // the connection.
    conn->release();
    if (!text) return std::unexpected(text.error());
    // The outer result carries a failed query, the inner one a missing row; unknown and revoked
    // devices both end here because the query filters on revoked=0.
    if (!*text) return std::unexpected(errors::device_not_authorized());

    auto held = permissions_from_json(**text);
    if (!held) return std::unexpected(storage_error());
    return std::move(*held);
  });
}

Result<> Store::check_permissions(std::span<const std::string> held,
                                  std::span<const std::string_view> required) {
  // Needed apart from the loop, which would accept an empty `held` whenever `required` is empty
  // too.
  if (held.empty()) return std::unexpected(errors::permission_missing());
  for (std::string_view word : required) {
    // With held {"a","b"} and required {"b","c"}, "b" is found and "c" ends the check with
    // permission_missing.
    if (std::find(held.begin(), held.end(), word) == held.end()) {
      return std::unexpected(errors::permission_missing());
    }
  }
  return {};
}

Result<> Store::authorize(std::string_view device_id, std::span<const std::string_view> required) {
  auto held = permissions(device_id);
  // Pairing is settled before any word is compared, so an unpaired device gets
  // device_not_authorized whatever `required` holds.
  if (!held) return std::unexpected(std::move(held.error()));
  return check_permissions(*held, required);
}

}  // namespace agentd::store
