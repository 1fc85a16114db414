/*
 * Checks what opening a store does to its database file, and how the opened store behaves when its
 * calls fail. Opening creates the schema, refuses other version texts and unusable paths, and
 * repairs operation and process rows left by an earlier run. Most tests seed rows with SQL, open
 * the store, then look at the file through a separate raw connection, so that stored text is
 * judged without the store's own reading code. The repair runs as part of opening, so seeding has
 * to come first.
 */
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <set>

#include "agentd/store/errors.hpp"
#include "agentd/types/error.hpp"
#include "store_fixture.hpp"

namespace agentd::store {
namespace {

using test_support::FailsWith;
using test_support::IsNone;
using test_support::RawDb;
using test_support::Succeeds;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using types::storage_error;

class OpenTest : public test_support::StoreTest {};

TEST_F(OpenTest, AMissingFileIsCreatedWithTheWholeSchemaInWalMode) {
  // With a file already in place the rest would only show a reopening, not a creation.
  ASSERT_FALSE(std::filesystem::exists(file()));
  auto store = open();
  ASSERT_TRUE(store);
  RawDb raw(file());
  // The match is exact, so a table added to the schema must be added here too.
  EXPECT_THAT(raw.column("SELECT name FROM sqlite_master WHERE type='table'"),
              UnorderedElementsAre("metadata", "devices", "operations", "processes", "discovery",
                                   "process_groups"));
  // SQLite lists the indexes it makes for key and unique constraints with a null sql column; the
  // filter leaves only those created by a statement.
  EXPECT_THAT(raw.column("SELECT name FROM sqlite_master WHERE type='index' AND sql IS NOT NULL"),
              UnorderedElementsAre("processes_started", "processes_state"));
  // One row in total means creation writes no settings or addresses. The version is the text "1"
  // rather than a number, and the version check depends on that exact text.
  EXPECT_THAT(raw.rows("SELECT key,value,typeof(value) FROM metadata"),
              ElementsAre(ElementsAre("schema_version", "1", "text")));
  // WAL mode is recorded in the file itself, so a second connection reports it as well.
  EXPECT_EQ(raw.value("PRAGMA journal_mode"), "wal");
  // The listing and the repair use the expression indexes, not a table scan.
  EXPECT_THAT(raw.rows("EXPLAIN QUERY PLAN SELECT info FROM processes WHERE "
                       "json_extract(info,'$.state') IN ('starting','running','stopping')")
                  .at(0)
                  .at(3),
              ::testing::HasSubstr("USING INDEX processes_state"));
  // Column 3 of a plan row is its readable detail. SQLite picks an expression index only when the
  // query uses the same expression, so a change to either json_extract call or to the index would
  // show up here.
  EXPECT_THAT(raw.rows("EXPLAIN QUERY PLAN SELECT info FROM processes ORDER BY "
                       "json_extract(info,'$.started_at') DESC, id DESC LIMIT 64")
                  .at(0)
                  .at(3),
              ::testing::HasSubstr("USING INDEX processes_started"));
}

TEST_F(OpenTest, ReopeningKeepsTheDataAndTheSingleVersionRow) {
  {
    // The inner scope closes the first store, so the name read later can only come from the file.
    auto store = open();
    ASSERT_TRUE(store->save_settings({"Desk"}));
  }
  auto store = open();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->settings()->device_name, "Desk");
  RawDb raw(file());
  // A second open must find the version row and not insert another one.
  EXPECT_EQ(raw.value("SELECT count(*) FROM metadata WHERE key='schema_version'"), "1");
}

TEST_F(OpenTest, AFileWithoutAVersionRowOpensAndGetsVersionOne) {
  // A missing row counts as a file still to be stamped, whereas a row with another text is refused
  // in the next test.
  seed("DELETE FROM metadata WHERE key='schema_version'");
  ASSERT_TRUE(open());
  RawDb raw(file());
  EXPECT_EQ(raw.value("SELECT value FROM metadata WHERE key='schema_version'"), "1");
}

TEST_F(OpenTest, AnyOtherVersionTextIsRefusedAsUnsupported) {
  // The version is compared as text. Read as a number, "01", "1 " and "1.0" would all equal one
  // and slip through; the empty string shows that an empty value is not treated like a missing
  // row.
  for (const char* version : {"2", "01", "1 ", " 1", "", "1.0"}) {
    SCOPED_TRACE(::testing::Message() << "version '" << version << "'");
    {
      // Each version gets its own folder, since a file whose version has been rewritten cannot be
      // opened for the next round.
      test_support::TempFolder folder;
      const auto path = folder.path() / "host.sqlite3";
      // This open only creates the schema. The returned store is a temporary and is gone before
      // the raw update runs.
      ASSERT_TRUE(Store::open(path, clock_));
      {
        RawDb raw(path);
        raw.exec(std::string("UPDATE metadata SET value='") + version +
                 "' WHERE key='schema_version'");
      }
      auto refused = Store::open(path, clock_);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error(), errors::unsupported_schema());
      EXPECT_EQ(refused.error().code, "unsupported");
      // The code and message are also spelled out, because comparing with the factory alone would
      // not notice a change to its text.
      EXPECT_EQ(refused.error().message,
                "The local database was created by an incompatible application version.");
      RawDb raw(path);
      // A refusal must leave the file as it was, including the version it did not understand.
      EXPECT_EQ(raw.value("SELECT value FROM metadata WHERE key='schema_version'"), version);
    }
  }
}

TEST_F(OpenTest, AnUnusableFileOrPathGivesTheStorageError) {
  {
    // SQLite does not examine the header until it first reads the file, so this failure appears
    // after the connection itself has been opened.
    std::FILE* garbage = std::fopen(file().c_str(), "w");
    std::fputs("this is not a database file, just some text that is long enough to matter",
               garbage);
    std::fclose(garbage);
  }
  auto not_a_database = Store::open(file(), clock_);
  ASSERT_FALSE(not_a_database);
  EXPECT_EQ(not_a_database.error(), storage_error());

  auto a_folder = Store::open(folder_.path(), clock_);
  ASSERT_FALSE(a_folder);
  EXPECT_EQ(a_folder.error(), storage_error());

  // Appending the NUL as a character keeps it inside the string. Passed on as a C string, the path
  // would end at "host" and a different file would be opened or created.
  auto inner_nul = Store::open(std::string("host") + '\0' + ".sqlite3", clock_);
  ASSERT_FALSE(inner_nul);
  EXPECT_EQ(inner_nul.error(), storage_error());

  // SQLite creates a missing file but not a missing parent folder.
  auto missing_folder = Store::open(folder_.path() / "absent" / "host.sqlite3", clock_);
  ASSERT_FALSE(missing_folder);
  EXPECT_EQ(missing_folder.error(), storage_error());
}

TEST_F(OpenTest, ReservedOperationsBecomeUnknownAndOthersAreUntouched) {
  // Only the exact state "reserved" is rewritten. Row d, with a state of "odd", shows that the
  // repair does not sweep up whatever is unfinished.
  seed(
      "INSERT INTO operations VALUES('dev','a','{}','reserved',NULL,'2025-01-01T00:00:00.000Z');"
      "INSERT INTO operations "
      "VALUES('dev','b','{}','finished','{\"x\":1}','2025-01-01T00:00:00.000Z');"
      "INSERT INTO operations VALUES('dev','c','{}','unknown',NULL,'2025-01-01T00:00:00.000Z');"
      "INSERT INTO operations VALUES('dev','d','{}','odd',NULL,'2025-01-01T00:00:00.000Z');");
  ASSERT_TRUE(open());
  RawDb raw(file());
  // The raw reader shows SQL null as the text NULL, so row a gains a new state but no result.
  EXPECT_THAT(
      raw.rows("SELECT id,state,result FROM operations ORDER BY id"),
      ElementsAre(ElementsAre("a", "unknown", "NULL"), ElementsAre("b", "finished", "{\"x\":1}"),
                  ElementsAre("c", "unknown", "NULL"), ElementsAre("d", "odd", "NULL")));
}

// Builds the stored text by hand, because the tests compare whole strings and the member order
// must equal what the store writes. pid and exit_code go in without quotes, so callers pass either
// a number or null: "r", "running", "4242", "null" gives generation "g-r" and a numeric pid.
std::string process_json(const std::string& id, const std::string& state, const std::string& pid,
                         const std::string& exit_code) {
  return R"({"process_id":")" + id + R"(","generation":"g-)" + id +
         R"(","agent_id":"codex","owner_device_id":"dev","pid":)" + pid + R"(,"state":")" + state +
         R"(","started_at":"2025-01-01T00:00:00.000Z","exit_code":)" + exit_code + "}";
}

TEST_F(OpenTest, LiveProcessRecordsBecomeLostWithoutPidAndEndedOnesAreUntouched) {
  struct Seeded {
    std::string id, state, pid, exit_code;
  };
  const std::vector<Seeded> ended = {
      {"e", "exited", "null", "0"},
      {"f", "failed", "null", "null"},
      {"l", "lost", "null", "null"},
      // An ended record that still names its pid keeps it: only live records are repaired.
      {"x", "exited", "99", "3"}};
  // Repair changes the state and the pid and nothing else: row t goes from stopping, pid 8, exit
  // code 5 to lost, null pid, exit code still 5.
  const std::vector<Seeded> live = {{"r", "running", "4242", "null"},
                                    {"s", "starting", "7", "null"},
                                    {"t", "stopping", "8", "5"}};
  std::string sql;
  for (const auto& row : ended) {
    sql += "INSERT INTO processes VALUES('" + row.id + "','" +
           process_json(row.id, row.state, row.pid, row.exit_code) + "');";
  }
  for (const auto& row : live) {
    sql += "INSERT INTO processes VALUES('" + row.id + "','" +
           process_json(row.id, row.state, row.pid, row.exit_code) + "');";
  }
  seed(sql);
  ASSERT_TRUE(open());

  RawDb raw(file());
  for (const auto& row : ended) {
    EXPECT_EQ(raw.value("SELECT info FROM processes WHERE id='" + row.id + "'"),
              process_json(row.id, row.state, row.pid, row.exit_code));
  }
  for (const auto& row : live) {
    EXPECT_EQ(raw.value("SELECT info FROM processes WHERE id='" + row.id + "'"),
              process_json(row.id, "lost", "null", row.exit_code));
  }
}

TEST_F(OpenTest, AnUndecodableLiveRecordFailsTheOpen) {
  // The state makes this a live record, so the repair has to decode it, and the other members are
  // absent. The open fails as a whole instead of skipping the row.
  seed(R"(INSERT INTO processes VALUES('bad','{"state":"running"}'))");
  auto store = Store::open(file(), clock_);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error(), storage_error());
}

TEST_F(OpenTest, EveryDescriptorOnTheFileIsCloseOnExec) {
  auto store = open();
  // A write makes SQLite open the WAL and shared memory files, so that their descriptors exist
  // when the folder is scanned.
  ASSERT_TRUE(store->save_settings({"Desk"}));
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const auto target = std::filesystem::read_symlink(entry.path(), error);
    // Links of sockets and pipes have no parent folder and drop out here. The temporary folder is
    // made canonical because the kernel reports resolved paths, which would not match one that
    // passes through a symlink.
    if (error || target.parent_path() != std::filesystem::canonical(folder_.path())) continue;
    const int fd = std::stoi(entry.path().filename().string());
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << target;
    names.insert(target.filename().string());
  }
  // Without this check the loop could match no descriptor and the test would still pass.
  EXPECT_THAT(names,
              ::testing::IsSupersetOf({"host.sqlite3", "host.sqlite3-wal", "host.sqlite3-shm"}));
}

// One call of every operation, to check that a disabled store refuses them all.
std::vector<std::pair<std::string, std::function<types::Result<>(Store&)>>> every_operation() {
  // Drops the value and keeps the error, so that calls with different result types fit one
  // function type. The lambdas capture this helper and the list by copy because they outlive this
  // function.
  auto ok = [](auto result) -> types::Result<> {
    if (!result) return std::unexpected(result.error());
    return {};
  };
  const std::vector<std::string> view = {"view"};
  return {
      {"settings", [=](Store& s) { return ok(s.settings()); }},
      {"save_settings", [=](Store& s) { return ok(s.save_settings({"Desk"})); }},
      {"network_bind_addrs", [=](Store& s) { return ok(s.network_bind_addrs()); }},
      {"save_network_bind_addrs", [=](Store& s) { return ok(s.save_network_bind_addrs({})); }},
      {"grant", [=](Store& s) { return ok(s.grant("dev", "Phone", view)); }},
      {"revoke", [=](Store& s) { return ok(s.revoke("dev")); }},
      {"seen", [=](Store& s) { return ok(s.seen("dev")); }},
      {"devices", [=](Store& s) { return ok(s.devices()); }},
      {"authorize", [=](Store& s) { return ok(s.authorize("dev", {})); }},
      {"existing_operation", [=](Store& s) { return ok(s.existing_operation("dev", "op", "{}")); }},
      {"reserve", [=](Store& s) { return ok(s.reserve("dev", "op", "{}")); }},
      {"finish", [=](Store& s) { return ok(s.finish("dev", "op", types::ProcessInfo{})); }},
      {"save_process", [=](Store& s) { return ok(s.save_process(types::ProcessInfo{})); }},
      {"process", [=](Store& s) { return ok(s.process("p")); }},
      {"query_processes", [=](Store& s) { return ok(s.query_processes(ProcessQuery::newest)); }},
      {"cache_agents", [=](Store& s) { return ok(s.cache_agents({})); }},
      {"cached_agents", [=](Store& s) { return ok(s.cached_agents()); }},
  };
}

TEST_F(OpenTest, AFailureWhileHoldingTheConnectionDisablesEveryOperation) {
  auto store = open();
  // With the device paired, a refusal below cannot come from an unknown device.
  ASSERT_TRUE(store->grant("dev", "Phone", std::vector<std::string>{"view"}));
  EXPECT_THAT(store->fail_while_holding_connection_ForTest(), FailsWith(storage_error()));
  for (const auto& [name, operation] : every_operation()) {
    EXPECT_THAT(operation(*store), FailsWith(storage_error())) << name;
  }
}

TEST_F(OpenTest, OrdinaryFailuresLeaveTheStoreUsable) {
  auto store = open();
  auto agent = [](std::string id) {
    agent_adapters::AgentInfo info;
    info.id = std::move(id);
    return info;
  };
  const std::vector<agent_adapters::AgentInfo> twice = {agent("codex"), agent("codex")};
  // The repeated id yields the same storage error that a disabled store gives, so only the
  // following calls tell the two apart: they return their own specific errors or succeed.
  EXPECT_THAT(store->cache_agents(twice), FailsWith(storage_error()));
  EXPECT_THAT(store->revoke("nobody"), FailsWith(errors::device_not_paired()));
  EXPECT_THAT(store->authorize("nobody", {}), FailsWith(errors::device_not_authorized()));
  ASSERT_TRUE(store->grant("dev", "Phone", std::vector<std::string>{"view"}));
  EXPECT_TRUE(store->authorize("dev", {"view"}));
  EXPECT_TRUE(store->reserve("dev", "op", "{}"));
}

TEST_F(OpenTest, ABusyFileFailsAfterTheTimeoutAndTheStoreRecovers) {
  auto store = open();
  RawDb other(file());
  // Takes the write lock without writing. In WAL mode readers could go on, but a second writer has
  // to wait.
  other.exec("BEGIN IMMEDIATE");

  const auto started = std::chrono::steady_clock::now();
  EXPECT_THAT(store->reserve("dev", "op", "{}"), FailsWith(storage_error()));
  const auto waited = std::chrono::steady_clock::now() - started;
  // A store that does not wait fails at once and misses the lower bound; the upper one catches
  // waits that add up.
  EXPECT_GE(waited, std::chrono::milliseconds(1900));
  EXPECT_LT(waited, std::chrono::seconds(5));

  other.exec("COMMIT");
  // None here means the operation is new, so the failed attempt left no row behind; the count of
  // one confirms it.
  EXPECT_THAT(store->reserve("dev", "op", "{}"), IsNone());
  EXPECT_EQ(other.value("SELECT count(*) FROM operations"), "1");
}

}  // namespace
}  // namespace agentd::store
