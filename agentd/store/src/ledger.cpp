// The operation ledger: makes peers' process starts and stops idempotent.

#include "agentd/store/errors.hpp"
#include "agentd/store/store.hpp"
#include "locked.hpp"
#include "sqlite.hpp"

namespace agentd::store {

using types::ProcessInfo;
using types::storage_error;

namespace {

// One row of the operations table. The result is empty from the reservation until finish() stores
// the process record.
struct LedgerRow {
  std::string fingerprint;
  std::string state;
  std::optional<std::string> result;
};

// Tells three outcomes apart: an error when the read fails, an empty optional when the peer never
// used this identifier, otherwise the row. The strings are copied out and the statement is dropped
// on return, so a caller may let go of the connection at once.
Result<std::optional<LedgerRow>> look_up(sqlite::StatementCache& statements, std::string_view peer,
                                         std::string_view operation_id) {
  auto row =
      statements.prepare("SELECT fingerprint,state,result FROM operations WHERE peer=?1 AND id=?2",
                         {peer, operation_id});
  if (!row) return std::unexpected(row.error());
  auto step = row->step();
  if (!step) return std::unexpected(step.error());
  if (*step == sqlite::Step::done) return std::optional<LedgerRow>();
  auto fingerprint = row->text(0);
  auto state = row->text(1);
  auto result = row->optional_text(2);
  // Only the result column may be NULL; any other type mismatch means a damaged row and must not
  // be taken for "no such operation".
  if (!fingerprint || !state || !result) return std::unexpected(storage_error());
  return std::optional<LedgerRow>(
      LedgerRow{std::move(*fingerprint), std::move(*state), std::move(*result)});
}

// The decision for a row that exists. The fingerprint comes first: another request
// under a finished or unknown identifier is a conflict, not a replay.
Result<std::optional<ProcessInfo>> decide(const LedgerRow& row, std::string_view fingerprint,
                                          const types::TesselError& outcome_unknown) {
  if (row.fingerprint != fingerprint) return std::unexpected(errors::operation_conflict());
  // A row still in the 'reserved' state proves only that an attempt began. It may have taken
  // effect before finish() was recorded, so the caller is told that the outcome is unknown.
  if (row.state != "finished") return std::unexpected(outcome_unknown);
  // A finished row without a usable result must never pass for success.
  if (!row.result) return std::unexpected(storage_error());
  auto info = types::process_info_from_json(*row.result);
  if (!info) return std::unexpected(storage_error());
  return std::optional<ProcessInfo>(std::move(*info));
}

}  // namespace

// Looks without reserving. An empty optional means that no row exists yet, which is no claim on
// the identifier: only reserve() makes one.
Result<std::optional<ProcessInfo>> Store::existing_operation(std::string_view peer,
                                                             std::string_view operation_id,
                                                             std::string_view fingerprint) {
  return guarded([&]() -> Result<std::optional<ProcessInfo>> {
    auto conn = this->conn();
    if (!conn) return std::unexpected(conn.error());
    auto row = look_up(conn->statements(), peer, operation_id);
    conn->release();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<ProcessInfo>();
    return decide(**row, fingerprint, errors::outcome_unknown_on_lookup());
  });
}

// An empty optional means the row is now reserved and the caller may act; a value is the stored
// result of an earlier, finished attempt. Reserving "op1" twice gives empty, then outcome_unknown;
// after finish() the same call gives the stored process, and with another fingerprint it gives a
// conflict.
Result<std::optional<ProcessInfo>> Store::reserve(std::string_view peer,
                                                  std::string_view operation_id,
                                                  std::string_view fingerprint) {
  return guarded([&]() -> Result<std::optional<ProcessInfo>> {
    // Declared before the transaction, so that a rollback in the transaction's destructor still
    // runs under the connection lock.
    auto conn = this->conn();
    if (!conn) return std::unexpected(conn.error());
    // The write lock is taken before the look-up, so look-up and insert are one step
    // for every connection to the file.
    auto transaction = sqlite::Transaction::begin(conn->db(), "BEGIN IMMEDIATE");
    if (!transaction) return std::unexpected(transaction.error());
    auto row = look_up(conn->statements(), peer, operation_id);
    if (!row) return std::unexpected(row.error());
    // Nothing was written on this path; leaving without a commit rolls back and frees the write
    // lock.
    if (*row) return decide(**row, fingerprint, errors::outcome_unknown_on_reserve());

    const std::string created_at = now_text();
    auto inserted = sqlite::execute(conn->statements(),
                                    "INSERT INTO operations(peer,id,fingerprint,state,created_at) "
                                    "VALUES(?1,?2,?3,'reserved',?4)",
                                    {peer, operation_id, fingerprint, created_at});
    if (!inserted) return std::unexpected(inserted.error());
    // The reservation must be committed before the caller acts on it, or a crash in between would
    // leave no trace of the attempt.
    if (auto committed = transaction->commit(); !committed)
      return std::unexpected(committed.error());
    return std::optional<ProcessInfo>();
  });
}

// Updates only and never inserts, so reserve() must have created the row first. From then on
// decide() replays this result for the same fingerprint.
Result<> Store::finish(std::string_view peer, std::string_view operation_id,
                       const ProcessInfo& result) {
  return guarded([&]() -> Result<> {
    const std::string text = types::to_json_text(result);
    auto conn = this->conn();
    if (!conn) return std::unexpected(conn.error());
    auto updated =
        sqlite::execute(conn->statements(),
                        "UPDATE operations SET state='finished',result=?3 WHERE peer=?1 AND id=?2",
                        {peer, operation_id, text});
    if (!updated) return std::unexpected(updated.error());
    return {};
  });
}

}  // namespace agentd::store
