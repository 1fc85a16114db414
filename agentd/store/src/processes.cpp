// Agent process records and the agent discovery cache.

#include "agentd/store/store.hpp"
#include "locked.hpp"
#include "sqlite.hpp"

namespace agentd::store {

using agent_adapters::AgentInfo;
using types::ProcessInfo;
using types::storage_error;

namespace {

// Added to the clock when a row is written: a row cached at second 1000 gets expires_at 1300.
constexpr std::int64_t cache_lifetime_secs = 300;

// Maps each query to one fixed text, which lets the statement cache, keyed by that text, reuse the
// prepared statement.
std::string_view process_query_sql(ProcessQuery query) {
  switch (query) {
    // The descending id settles the order of records with equal start times, so the cut at 64 is
    // repeatable.
    case ProcessQuery::newest:
      return "SELECT info FROM processes ORDER BY json_extract(info,'$.started_at') DESC, id DESC "
             "LIMIT 64";
    // Has neither order nor limit: every live record is returned, and callers must not rely on the
    // sequence.
    case ProcessQuery::live:
      return "SELECT info FROM processes WHERE json_extract(info,'$.state') IN "
             "('starting','running','stopping')";
  }
  return {};
}

}  // namespace

// Inserts the record, or replaces the stored JSON whole when the id is known; fields are not
// merged with the old ones. The text is built before the lock is taken, to hold the lock for less
// time.
Result<> Store::save_process(const ProcessInfo& info) {
  return guarded([&]() -> Result<> {
    const std::string text = types::to_json_text(info);
    auto conn = this->conn();
    if (!conn) return std::unexpected(conn.error());
    auto saved = sqlite::execute(conn->statements(),
                                 "INSERT INTO processes(id,info) VALUES(?1,?2) ON CONFLICT(id) DO "
                                 "UPDATE SET info=excluded.info",
                                 {info.process_id, text});
    if (!saved) return std::unexpected(saved.error());
    return {};
  });
}

// An unknown identifier gives an empty optional; a record that cannot be decoded gives an error,
// so damage is never mistaken for absence.
Result<std::optional<ProcessInfo>> Store::process(std::string_view process_id) {
  return guarded([&]() -> Result<std::optional<ProcessInfo>> {
    auto conn = this->conn();
    if (!conn) return std::unexpected(conn.error());
    auto text = sqlite::first_text(conn->statements(), "SELECT info FROM processes WHERE id=?1",
                                   {process_id});
    // The statement is already reset here and the text copied, so the JSON can be decoded without
    // holding up other users of the connection.
    conn->release();
    if (!text) return std::unexpected(text.error());
    if (!*text) return std::optional<ProcessInfo>();
    auto info = types::process_info_from_json(**text);
    if (!info) return std::unexpected(storage_error());
    return std::optional<ProcessInfo>(std::move(*info));
  });
}

// One undecodable record fails the whole query, so a caller never acts on a list that silently
// lacks a process.
Result<std::vector<ProcessInfo>> Store::query_processes(ProcessQuery query) {
  return guarded([&]() -> Result<std::vector<ProcessInfo>> {
    auto conn = this->conn();
    if (!conn) return std::unexpected(conn.error());
    // The lock stays held while records are decoded, since the statement is still between steps.
    auto rows = conn->statements().prepare(process_query_sql(query));
    if (!rows) return std::unexpected(rows.error());
    std::vector<ProcessInfo> records;
    for (;;) {
      auto step = rows->step();
      if (!step) return std::unexpected(step.error());
      if (*step == sqlite::Step::done) return records;
      auto text = rows->text(0);
      if (!text) return std::unexpected(text.error());
      auto info = types::process_info_from_json(*text);
      if (!info) return std::unexpected(storage_error());
      records.push_back(std::move(*info));
    }
  });
}

// Replaces the cache rather than adding to it. An empty span leaves the table empty, which
// cached_agents() reports as no cache.
Result<> Store::cache_agents(std::span<const AgentInfo> agents) {
  return guarded([&]() -> Result<> {
    auto conn = this->conn();
    if (!conn) return std::unexpected(conn.error());
    // Readers see the old cache or the new one whole; a failure keeps the old one.
    auto transaction = sqlite::Transaction::begin(conn->db(), "BEGIN DEFERRED");
    if (!transaction) return std::unexpected(transaction.error());
    // The first write of the deferred transaction, so this is where SQLite asks for the write lock
    // and may fail. Each early return from here on rolls the delete back.
    if (auto cleared = sqlite::execute(conn->statements(), "DELETE FROM discovery", {}); !cleared) {
      return std::unexpected(cleared.error());
    }
    for (const auto& agent : agents) {
      const std::string text = agent_adapters::to_json_text(agent);
      // Read from the clock for each row, so the rows of one write may expire a second apart;
      // cached_agents() allows for that by dropping the whole list at the first expired row.
      const std::int64_t expires_at = now_unix_seconds() + cache_lifetime_secs;
      auto inserted = sqlite::execute(conn->statements(),
                                      "INSERT INTO discovery(id,info,expires_at) VALUES(?1,?2,?3)",
                                      {agent.id, text, expires_at});
      if (!inserted) return std::unexpected(inserted.error());
    }
    return transaction->commit();
  });
}

// Returns the complete list or none of it: an empty optional when there are no rows or a row has
// expired, an error when a row met before that is unreadable.
Result<std::optional<std::vector<AgentInfo>>> Store::cached_agents() {
  using Agents = std::vector<AgentInfo>;
  return guarded([&]() -> Result<std::optional<Agents>> {
    // Each row is kept as read, each column type checked only when its turn comes: an
    // expired row ends the read before any later row is looked at.
    struct Row {
      Result<std::string> info;
      Result<std::int64_t> expires_at;
    };
    std::vector<Row> rows;
    {
      // This inner scope ends the statement first and then the lock, so the decoding below runs
      // without the connection.
      auto conn = this->conn();
      if (!conn) return std::unexpected(conn.error());
      auto statement =
          conn->statements().prepare("SELECT info,expires_at FROM discovery ORDER BY id");
      if (!statement) return std::unexpected(statement.error());
      for (;;) {
        auto step = statement->step();
        if (!step) return std::unexpected(step.error());
        if (*step == sqlite::Step::done) break;
        rows.push_back(Row{statement->text(0), statement->integer(1)});
      }
    }
    if (rows.empty()) return std::optional<Agents>();
    Agents agents;
    for (const auto& row : rows) {
      // With an expired first row and a malformed second one the answer is "no cache"; with a
      // fresh first row the malformed second one is an error.
      if (!row.info || !row.expires_at) return std::unexpected(storage_error());
      // The limit itself counts as expired: a row with expires_at 1300 is good at 1299 and stale
      // at 1300.
      if (*row.expires_at <= now_unix_seconds()) return std::optional<Agents>();
      auto agent = agent_adapters::agent_info_from_json_text(*row.info);
      if (!agent) return std::unexpected(storage_error());
      agents.push_back(std::move(*agent));
    }
    return std::optional<Agents>(std::move(agents));
  });
}

}  // namespace agentd::store
