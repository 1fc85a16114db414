/*
 * Checks the operation ledger, which lets a request be repeated under the same id without running
 * twice. A caller reserves an id with a fingerprint of the request, does the work and then
 * finishes the id with the resulting record. An empty answer from reserve means go ahead, a record
 * means the work is already done, and an error means a conflict, an open outcome or an unreadable
 * row. The tests take ids through this cycle, plant rows through a raw connection, race threads
 * for one id and reopen the file.
 */
#include <thread>

#include "agentd/store/errors.hpp"
#include "agentd/store/fingerprint.hpp"
#include "agentd/types/error.hpp"
#include "agentd/types/time_text.hpp"
#include "store_fixture.hpp"

namespace agentd::store {
namespace {

using test_support::FailsWith;
using test_support::IsNone;
using test_support::RawDb;
using test_support::Succeeds;
using test_support::Yields;
using types::ProcessInfo;
using types::storage_error;

// Builds a running record whose generation follows from the id, so "p1" gets "gen-p1". Equal ids
// give equal records, which lets replays be compared as a whole.
ProcessInfo started_process(const std::string& id) {
  return ProcessInfo{
      id, "gen-" + id, "codex", "dev", 4242, "running", "2025-03-04T00:00:00.000Z", std::nullopt};
}

class LedgerTest : public test_support::StoreTest {};

// Fingerprints are compared as text, so key order, spacing and escaping must stay fixed: a
// different spelling of the same request would read as a conflict with rows already stored.
TEST(Fingerprint, StartAndStopAreCompactObjectsInAlphabeticalOrder) {
  EXPECT_EQ(start_fingerprint("codex", "/home/me/project"),
            R"({"agent":"codex","cwd":"/home/me/project","method":"start"})");
  EXPECT_EQ(stop_fingerprint("gen-1", "proc-1"),
            R"({"generation":"gen-1","method":"stop","process":"proc-1"})");
  // A quote, a backslash and a newline in the input must each come out as a JSON escape.
  EXPECT_EQ(start_fingerprint("a\"b", "C:\\x\n"),
            R"({"agent":"a\"b","cwd":"C:\\x\n","method":"start"})");
  // The path is not normalized: a trailing slash makes a different request.
  EXPECT_NE(start_fingerprint("codex", "/p"), start_fingerprint("codex", "/p/"));
}

TEST_F(LedgerTest, AReservedStartIsReplayedOnceFinished) {
  auto store = open();
  const auto fingerprint = start_fingerprint("codex", "/work");
  // The lookup only reads. The reserve after it still finds the id free.
  EXPECT_THAT(store->existing_operation("dev", "op-1", fingerprint), IsNone());
  EXPECT_THAT(store->reserve("dev", "op-1", fingerprint), IsNone());
  {
    RawDb raw(file());
    EXPECT_THAT(raw.rows("SELECT peer,id,fingerprint,state,result,created_at FROM operations"),
                ::testing::ElementsAre(
                    ::testing::ElementsAre("dev", "op-1", fingerprint, "reserved", "NULL",
                                           types::system_time_text(clock_.wall_now()))));
  }
  // While the outcome is open, each operation words its own advice.
  EXPECT_THAT(store->existing_operation("dev", "op-1", fingerprint),
              FailsWith(errors::outcome_unknown_on_lookup()));
  // The caller that made the reservation gets no second go-ahead either, because the first attempt
  // may already have taken effect.
  EXPECT_THAT(store->reserve("dev", "op-1", fingerprint),
              FailsWith(errors::outcome_unknown_on_reserve()));

  const auto started = started_process("p1");
  ASSERT_THAT(store->finish("dev", "op-1", started), Succeeds());
  EXPECT_THAT(store->existing_operation("dev", "op-1", fingerprint), Yields(started));
  EXPECT_THAT(store->reserve("dev", "op-1", fingerprint), Yields(started));
  RawDb raw(file());
  // Finishing changed the reserved row in place, and the repeated reserve added none.
  EXPECT_EQ(raw.value("SELECT count(*) FROM operations"), "1");
  EXPECT_EQ(raw.value("SELECT result FROM operations"), types::to_json_text(started));
}

TEST_F(LedgerTest, TheOutcomeUnknownTextsAreTheFixedSentences) {
  EXPECT_EQ(errors::outcome_unknown_on_lookup(),
            types::TesselError::create("outcome_unknown",
                                       "A previous attempt may have executed. Query process state; "
                                       "do not replay automatically."));
  EXPECT_EQ(errors::outcome_unknown_on_reserve(),
            types::TesselError::create("outcome_unknown",
                                       "A previous attempt may have executed. Query process state; "
                                       "do not repeat with a new operation ID."));
  EXPECT_EQ(errors::operation_conflict(),
            types::TesselError::create("conflict",
                                       "Operation ID was already used for a different request."));
}

TEST_F(LedgerTest, StoredRowsDecideBothLookUps) {
  // Both calls below use this fingerprint; a case's stored one either equals it or stands for a
  // different request.
  const auto same = start_fingerprint("codex", "/work");
  const auto started = started_process("p1");
  const auto result_json = types::to_json_text(started);
  struct Case {
    std::string name;
    std::string stored_fingerprint;
    std::string state;
    std::optional<std::string> result;
    // Expected outcome: a replayed record, or the error of each operation.
    std::optional<ProcessInfo> replay;
    // Both errors stay empty when a replay is expected. They differ only while the outcome is
    // open, where each call has its own wording.
    std::optional<types::TesselError> lookup_error;
    std::optional<types::TesselError> reserve_error;
  };
  const auto conflict = errors::operation_conflict();
  // The fingerprint is judged before the state: an unknown or reserved row of another request is a
  // conflict, not an open outcome. Only "finished" replays, so "pending" counts as open even with
  // a valid result beside it. A finished row whose result is absent or unreadable is a storage
  // error, never a go-ahead.
  const std::vector<Case> cases = {
      {"finished, same request", same, "finished", result_json, started, {}, {}},
      {"finished, other folder",
       start_fingerprint("codex", "/other"),
       "finished",
       result_json,
       {},
       conflict,
       conflict},
      {"finished, folder with a trailing slash",
       start_fingerprint("codex", "/work/"),
       "finished",
       result_json,
       {},
       conflict,
       conflict},
      {"unknown, other agent",
       start_fingerprint("claude", "/work"),
       "unknown",
       {},
       {},
       conflict,
       conflict},
      {"reserved, a stop request",
       stop_fingerprint("g", "p"),
       "reserved",
       {},
       {},
       conflict,
       conflict},
      {"reserved, same request",
       same,
       "reserved",
       {},
       {},
       errors::outcome_unknown_on_lookup(),
       errors::outcome_unknown_on_reserve()},
      {"unknown, same request",
       same,
       "unknown",
       {},
       {},
       errors::outcome_unknown_on_lookup(),
       errors::outcome_unknown_on_reserve()},
      {"another state word",
       same,
       "pending",
       result_json,
       {},
       errors::outcome_unknown_on_lookup(),
       errors::outcome_unknown_on_reserve()},
      {"finished without a result", same, "finished", {}, {}, storage_error(), storage_error()},
      {"finished with a result that is no record",
       same,
       "finished",
       R"({"process_id":"p1"})",
       {},
       storage_error(),
       storage_error()},
      {"finished with a result that is not JSON",
       same,
       "finished",
       "oops",
       {},
       storage_error(),
       storage_error()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::CaseFile case_file(clock_);
    ASSERT_TRUE(case_file.ok());
    auto& store = case_file.store();
    auto& raw = case_file.raw();
    sqlite3_stmt* insert = nullptr;
    // Planted through a prepared statement, since the store's own calls could not produce states
    // such as "pending" or a broken result.
    sqlite3_prepare_v2(
        raw.get(), "INSERT INTO operations VALUES('dev','op',?1,?2,?3,'2025-01-01T00:00:00.000Z')",
        -1, &insert, nullptr);
    sqlite3_bind_text(insert, 1, c.stored_fingerprint.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, c.state.c_str(), -1, SQLITE_TRANSIENT);
    // A parameter left unbound is NULL, which is how a case without a result is stored.
    if (c.result) sqlite3_bind_text(insert, 3, c.result->c_str(), -1, SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(insert), SQLITE_DONE);
    // Finalizing ends the raw connection's use of the table before the store is called.
    sqlite3_finalize(insert);

    auto looked_up = store.existing_operation("dev", "op", same);
    auto reserved = store.reserve("dev", "op", same);
    if (c.replay) {
      EXPECT_THAT(looked_up, Yields(*c.replay));
      EXPECT_THAT(reserved, Yields(*c.replay));
    } else {
      EXPECT_THAT(looked_up, FailsWith(*c.lookup_error));
      EXPECT_THAT(reserved, FailsWith(*c.reserve_error));
    }
    // A reservation that found a row wrote nothing and left no transaction open.
    EXPECT_EQ(raw.value("SELECT count(*) FROM operations"), "1");
    EXPECT_EQ(raw.value("SELECT state FROM operations"), c.state);
    // BEGIN IMMEDIATE takes the write lock at once, so it would fail if the store still held a
    // write transaction.
    raw.exec("BEGIN IMMEDIATE; COMMIT");
  }
}

// The table's key is the peer together with the id, so two devices may use the same id.
TEST_F(LedgerTest, TheSameIdentifierFromAnotherDeviceIsANewOperation) {
  auto store = open();
  const auto fingerprint = start_fingerprint("codex", "/work");
  ASSERT_THAT(store->reserve("dev-a", "op", fingerprint), IsNone());
  ASSERT_THAT(store->finish("dev-a", "op", started_process("p1")), Succeeds());
  EXPECT_THAT(store->existing_operation("dev-b", "op", fingerprint), IsNone());
  // From "dev-a" this other folder would be a conflict; for "dev-b" the id is still unused.
  EXPECT_THAT(store->reserve("dev-b", "op", start_fingerprint("codex", "/elsewhere")), IsNone());
}

TEST_F(LedgerTest, ConcurrentReservationsOfOneRequestAdmitExactlyOne) {
  auto store = open();
  const auto fingerprint = start_fingerprint("codex", "/work");
  constexpr int threads = 8;
  // Slots start as a success without a record, which the count below takes as admitted. A thread
  // that never wrote its slot would therefore push the count above one.
  std::vector<types::Result<std::optional<ProcessInfo>>> results(threads,
                                                                 std::optional<ProcessInfo>());
  {
    // The threads are joined when this vector is destroyed at the end of the block, so the results
    // are read only after all writes.
    std::vector<std::jthread> racers;
    for (int i = 0; i < threads; ++i) {
      // The index is captured by value because the loop changes its own i while the threads run.
      // It also gives each thread a slot of its own, so the results need no lock.
      racers.emplace_back([&, i] {
        for (int round = 0; round < 20; ++round) {
          // Other traffic on the same connection in between.
          (void)store->authorize("dev", {"view"});
          (void)store->reserve("dev", "busy-" + std::to_string(i) + "-" + std::to_string(round),
                               fingerprint);
        }
        // The one id that all threads share; the busy ids above carry the thread and round numbers
        // and never collide.
        results[i] = store->reserve("dev", "op", fingerprint);
      });
    }
  }
  int admitted = 0;
  for (const auto& result : results) {
    // A success without a record is the go-ahead. The losers find the winner's row still reserved,
    // as nobody finishes it.
    if (result && !*result) {
      ++admitted;
    } else {
      EXPECT_THAT(result, FailsWith(errors::outcome_unknown_on_reserve()));
    }
  }
  EXPECT_EQ(admitted, 1);
  RawDb raw(file());
  // 8 threads with 20 busy ids each, plus the single shared one, make 161 rows.
  EXPECT_EQ(raw.value("SELECT count(*) FROM operations"), std::to_string(threads * 20 + 1));
}

TEST_F(LedgerTest, FinishingWithoutAReservationChangesNothingAndSucceeds) {
  auto store = open();
  // Finishing updates an existing row but does not insert one, so the record is dropped without an
  // error.
  EXPECT_THAT(store->finish("dev", "never", started_process("p1")), Succeeds());
  RawDb raw(file());
  EXPECT_EQ(raw.value("SELECT count(*) FROM operations"), "0");
}

TEST_F(LedgerTest, AfterAReopenAReservedOperationIsUnknownAndNewIdentifiersProceed) {
  const auto fingerprint = start_fingerprint("codex", "/work");
  ASSERT_THAT(open()->reserve("dev", "op-1", fingerprint), IsNone());
  // This open finds the row still reserved and turns it to "unknown", since nothing can tell
  // whether the work was done.
  auto store = open();
  EXPECT_THAT(store->existing_operation("dev", "op-1", fingerprint),
              FailsWith(errors::outcome_unknown_on_lookup()));
  EXPECT_THAT(store->reserve("dev", "op-1", fingerprint),
              FailsWith(errors::outcome_unknown_on_reserve()));
  // Losing the outcome does not lose the fingerprint: another request under this id is still a
  // conflict.
  EXPECT_THAT(store->existing_operation("dev", "op-1", start_fingerprint("codex", "/other")),
              FailsWith(errors::operation_conflict()));
  EXPECT_THAT(store->reserve("dev", "op-2", fingerprint), IsNone());
  RawDb raw(file());
  EXPECT_EQ(raw.value("SELECT state FROM operations WHERE id='op-1'"), "unknown");
}

TEST_F(LedgerTest, AFinishedOperationKeepsItsResultAcrossReopens) {
  const auto fingerprint = stop_fingerprint("gen", "p1");
  auto stopped = started_process("p1");
  stopped.state = "exited";
  stopped.pid.reset();
  // Makes the record differ from a running one in state, pid and exit code, so the replay has to
  // bring back the absent pid and the zero as well.
  stopped.exit_code = 0;
  {
    auto store = open();
    ASSERT_THAT(store->reserve("dev", "stop-1", fingerprint), IsNone());
    ASSERT_THAT(store->finish("dev", "stop-1", stopped), Succeeds());
  }
  // The repair at open touches only reserved rows, so a finished one is replayed unchanged.
  EXPECT_THAT(open()->existing_operation("dev", "stop-1", fingerprint), Yields(stopped));
}

TEST_F(LedgerTest, StoredValuesOfAnotherSqliteTypeAreAStorageError) {
  auto store = open();
  RawDb raw(file());
  // SQLite keeps a blob as a blob even in a TEXT column. The bytes match the "{}" asked for below,
  // so only the type can make the row fail.
  raw.exec(
      R"(INSERT INTO operations VALUES('dev','blob-fp',CAST('{}' AS BLOB),'finished',NULL,'t'))");
  // Here the record itself is valid JSON, and again the blob type is the only thing wrong with it.
  raw.exec(R"(INSERT INTO operations VALUES('dev','blob-result','{}','finished',CAST(')" +
           types::to_json_text(started_process("p1")) + R"(' AS BLOB),'t'))");
  EXPECT_THAT(store->existing_operation("dev", "blob-fp", "{}"), FailsWith(storage_error()));
  EXPECT_THAT(store->existing_operation("dev", "blob-result", "{}"), FailsWith(storage_error()));
  EXPECT_THAT(store->reserve("dev", "blob-result", "{}"), FailsWith(storage_error()));
  // The failed reserve must have given up its transaction too, or this write lock could not be
  // taken.
  raw.exec("BEGIN IMMEDIATE; COMMIT");
}

}  // namespace
}  // namespace agentd::store
