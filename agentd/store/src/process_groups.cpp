// The leaders of the agents' process groups, kept so that a host killed outright can be
// followed by one that ends what it left running.

#include "agentd/store/store.hpp"
#include "locked.hpp"
#include "sqlite.hpp"

namespace agentd::store {

// INSERT OR REPLACE overwrites a row that collides on a unique key instead of failing. The fields
// go in as one row, so a pid is never read back with the start_ticks or boot_id of another save.
Result<> Store::save_group_leader(const GroupLeader& leader) {
  return guarded([&]() -> Result<> {
    auto conn = this->conn();
    if (!conn) return std::unexpected(conn.error());
    auto saved = sqlite::execute(
        conn->statements(),
        "INSERT OR REPLACE INTO process_groups(id,pid,start_ticks,boot_id) VALUES(?1,?2,?3,?4)",
        {leader.process_id, leader.pid, leader.start_ticks, leader.boot_id});
    if (!saved) return std::unexpected(saved.error());
    return {};
  });
}

// Deleting an identifier that has no row still succeeds, so the call can be repeated.
Result<> Store::forget_group_leader(std::string_view process_id) {
  return guarded([&]() -> Result<> {
    auto conn = this->conn();
    if (!conn) return std::unexpected(conn.error());
    auto deleted =
        sqlite::execute(conn->statements(), "DELETE FROM process_groups WHERE id=?1", {process_id});
    if (!deleted) return std::unexpected(deleted.error());
    return {};
  });
}

// Returns the whole table or an error: one row with a column of the wrong type fails the call
// rather than being left out. An empty table gives an empty vector.
Result<std::vector<GroupLeader>> Store::group_leaders() {
  return guarded([&]() -> Result<std::vector<GroupLeader>> {
    // Held through the loop, because stepping uses the connection. The statement is declared later
    // and so is reset before the lock is freed.
    auto conn = this->conn();
    if (!conn) return std::unexpected(conn.error());
    auto rows = conn->statements().prepare(
        "SELECT id,pid,start_ticks,boot_id FROM process_groups ORDER BY id");
    if (!rows) return std::unexpected(rows.error());
    std::vector<GroupLeader> leaders;
    for (;;) {
      auto step = rows->step();
      if (!step) return std::unexpected(step.error());
      if (*step == sqlite::Step::done) return leaders;
      auto id = rows->text(0);
      auto pid = rows->integer(1);
      auto start_ticks = rows->integer(2);
      auto boot_id = rows->text(3);
      if (!id || !pid || !start_ticks || !boot_id) return std::unexpected(types::storage_error());
      leaders.push_back(GroupLeader{std::move(*id), *pid, *start_ticks, std::move(*boot_id)});
    }
  });
}

}  // namespace agentd::store
