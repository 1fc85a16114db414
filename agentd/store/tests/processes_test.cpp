/*
 * Exercises process records, group leaders and the cache of discovered agents. The tests mostly go
 * through the store's own calls and turn to a raw connection to check the stored text or to plant
 * rows the store would not write. Small builders supply valid records, so a test spells out only
 * what it varies. Cache expiry follows the fixture's clock, which is moved by hand, so nothing
 * sleeps.
 */
#include <algorithm>
#include <random>

#include "agentd/types/error.hpp"
#include "store_fixture.hpp"

namespace agentd::store {
namespace {

using agent_adapters::AgentInfo;
using test_support::FailsWith;
using test_support::IsNone;
using test_support::RawDb;
using test_support::Succeeds;
using test_support::Yields;
using types::ProcessInfo;
using types::storage_error;

// The pid stays 100 even for ended states, so records differ only in id, start time and state. The
// default state is a live one.
ProcessInfo record(const std::string& id, const std::string& started_at,
                   const std::string& state = "running") {
  return ProcessInfo{id, "gen-" + id, "codex", "dev", 100, state, started_at, std::nullopt};
}

// The version is optional so that round trips cover agents both with and without one.
AgentInfo agent(const std::string& id, std::optional<std::string> version = std::nullopt) {
  AgentInfo info;
  info.id = id;
  info.name = "Agent " + id;
  info.version = std::move(version);
  info.status = "available";
  info.capabilities = {"chat"};
  return info;
}

// Keeps the order of the listing, so comparing ids also checks the sorting.
std::vector<std::string> ids(const std::vector<ProcessInfo>& records) {
  std::vector<std::string> result;
  for (const auto& info : records) result.push_back(info.process_id);
  return result;
}

class ProcessesTest : public test_support::StoreTest {};

TEST_F(ProcessesTest, SavingTheSameProcessTwiceKeepsOneRowWithTheLatestRecord) {
  auto store = open();
  auto info = record("p1", "2025-03-04T00:00:00.000Z");
  ASSERT_THAT(store->save_process(info), Succeeds());
  // The second save clears one optional field and fills another, with a negative code, so a save
  // that merged into the old record would show.
  info.state = "exited";
  info.pid.reset();
  info.exit_code = -2;
  ASSERT_THAT(store->save_process(info), Succeeds());
  EXPECT_THAT(store->process("p1"), Yields(info));
  RawDb raw(file());
  EXPECT_THAT(raw.rows("SELECT id,info FROM processes"),
              ::testing::ElementsAre(::testing::ElementsAre("p1", types::to_json_text(info))));
}

TEST_F(ProcessesTest, GroupLeadersAreKeptByProcessUntilForgotten) {
  // p2 is saved before p1, yet the listing expects p1 first: the order is by process id, not by
  // insertion.
  GroupLeader later{"p2", 10, 500, "boot-1"};
  const GroupLeader earlier{"p1", 11, 600, "boot-1"};
  {
    auto store = open();
    ASSERT_THAT(store->save_group_leader(later), Succeeds());
    ASSERT_THAT(store->save_group_leader(earlier), Succeeds());
    later.start_ticks = 501;
    ASSERT_THAT(store->save_group_leader(later), Succeeds());  // replaces its row
    EXPECT_EQ(store->group_leaders(), (std::vector<GroupLeader>{earlier, later}));
    ASSERT_THAT(store->forget_group_leader("p2"), Succeeds());
    // Forgetting an id that has no row succeeds, so a caller need not look first.
    ASSERT_THAT(store->forget_group_leader("never kept"), Succeeds());
  }
  // The first store is closed by now, so this reads the file: the remaining leader survives a
  // reopening and the forgotten one stays gone.
  EXPECT_EQ(open()->group_leaders(), std::vector<GroupLeader>{earlier});
}

TEST_F(ProcessesTest, AnUnknownProcessIsNone) {
  auto store = open();
  // An absent id is a successful empty answer, not an error.
  EXPECT_THAT(store->process("nope"), IsNone());
}

TEST_F(ProcessesTest, TheNewestListingHolds64RecordsNewestFirstWithTiesByIdDescending) {
  auto store = open();
  std::vector<ProcessInfo> records;
  // Seconds and milliseconds both follow i, so the times are distinct and increasing: i = 67 gives
  // p167, started at 00:01:07.067, exited. States alternate because this listing takes ended
  // records too.
  for (int i = 0; i < 68; ++i) {
    char started[32];
    std::snprintf(started, sizeof started, "2025-03-04T00:%02d:%02d.%03dZ", i / 60, i % 60, i);
    records.push_back(record("p" + std::to_string(100 + i), started, i % 2 ? "exited" : "running"));
  }
  // Two more at the newest time, whose ids order them.
  records.push_back(record("tie-a", "2025-03-05T00:00:00.000Z"));
  records.push_back(record("tie-b", "2025-03-05T00:00:00.000Z"));
  // Shuffling keeps insertion order from passing for sorting, and the fixed seed gives the same
  // order on each run.
  std::shuffle(records.begin(), records.end(), std::mt19937(7));
  for (const auto& info : records) ASSERT_THAT(store->save_process(info), Succeeds());

  auto newest = store->query_processes(ProcessQuery::newest);
  ASSERT_THAT(newest, Succeeds());
  ASSERT_EQ(newest->size(), 64u);
  std::vector<std::string> expected = {"tie-b", "tie-a"};
  // The two ties leave 62 places, filled from i = 67 down to 6, that is p167 to p106. Of the 70
  // records, p100 to p105 fall outside the limit.
  for (int i = 67; expected.size() < 64; --i) expected.push_back("p" + std::to_string(100 + i));
  EXPECT_EQ(ids(*newest), expected);
}

TEST_F(ProcessesTest, TheLiveListingHoldsOnlyLiveStates) {
  auto store = open();
  // The state doubles as the id, so the result names the states that were let through.
  for (const char* state : {"starting", "running", "stopping", "exited", "failed", "lost"}) {
    ASSERT_THAT(store->save_process(record(state, "2025-03-04T00:00:00.000Z", state)), Succeeds());
  }
  auto live = store->query_processes(ProcessQuery::live);
  ASSERT_THAT(live, Succeeds());
  auto live_ids = ids(*live);
  // The start times are equal and the test makes no claim about order, so it sorts before
  // comparing.
  std::sort(live_ids.begin(), live_ids.end());
  EXPECT_EQ(live_ids, (std::vector<std::string>{"running", "starting", "stopping"}));
}

TEST_F(ProcessesTest, OneStoredRowThatIsNotARecordFailsTheWholeListing) {
  struct Case {
    std::string name;
    std::string info_sql;
  };
  // The blob case holds the bytes of a valid record; only its column type is wrong, and that alone
  // must be refused.
  const std::vector<Case> cases = {
      // Text that is not JSON at all cannot even be stored: the JSON indexes refuse it.
      {"not an object", "'[1,2]'"},
      {"missing members", R"('{"process_id":"bad"}')"},
      {"a pid out of range", R"('{"process_id":"bad","generation":"g","agent_id":"a",)"
                             R"("owner_device_id":"d","pid":-1,"state":"exited",)"
                             R"("started_at":"2025-03-04T00:00:00.000Z","exit_code":null}')"},
      {"a blob", "CAST('" +
                     types::to_json_text(record("bad", "2025-03-04T00:00:00.000Z", "exited")) +
                     "' AS BLOB)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own file, because one bad row would make the listings of later cases fail
    // too.
    test_support::CaseFile case_file(clock_);
    ASSERT_TRUE(case_file.ok());
    auto& store = case_file.store();
    ASSERT_THAT(store.save_process(record("good", "2025-03-04T00:00:00.000Z")), Succeeds());
    case_file.raw().exec("INSERT INTO processes VALUES('bad'," + c.info_sql + ")");
    // Two rows are well within the limit of 64, so the listing reaches the bad one. It fails
    // instead of returning the good record alone.
    EXPECT_THAT(store.query_processes(ProcessQuery::newest), FailsWith(storage_error()));
    EXPECT_THAT(store.process("bad"), FailsWith(storage_error()));
    // A lookup by id reads just its own row, so the bad neighbour does not matter.
    EXPECT_THAT(store.process("good"), Succeeds());
  }
}

TEST_F(ProcessesTest, TheCacheReadsBackInIdOrderUntil300SecondsAfterItsWriting) {
  auto store = open();
  // Fractions of the writing second are dropped from the expiry.
  clock_.set_wall(clock_.wall_now() + std::chrono::milliseconds(999));
  const std::vector<AgentInfo> probed = {agent("mirel"), agent("claude", "2.1.0"), agent("codex")};
  ASSERT_THAT(store->cache_agents(probed), Succeeds());
  // Claude, codex, mirel: the order of the ids, not of the probe.
  const std::vector<AgentInfo> in_id_order = {probed[1], probed[2], probed[0]};
  EXPECT_THAT(store->cached_agents(), Yields(in_id_order));

  // With the writing at T.999 the expiry is T+300, the fraction being dropped. This step reaches
  // T+299.999, still fresh; one millisecond more is exactly T+300, which already counts as
  // expired.
  clock_.advance(std::chrono::milliseconds(299'000));
  EXPECT_THAT(store->cached_agents(), Yields(in_id_order));
  clock_.advance(std::chrono::milliseconds(1));
  EXPECT_THAT(store->cached_agents(), IsNone());

  // Writing again over expired rows replaces them and starts a new period.
  ASSERT_THAT(store->cache_agents(probed), Succeeds());
  EXPECT_THAT(store->cached_agents(), Yields(in_id_order));
  RawDb raw(file());
  EXPECT_EQ(raw.value("SELECT info FROM discovery WHERE id='claude'"),
            agent_adapters::to_json_text(probed[1]));
}

TEST_F(ProcessesTest, AnEmptyCacheIsNone) {
  auto store = open();
  EXPECT_THAT(store->cached_agents(), IsNone());
  ASSERT_THAT(store->cache_agents(std::vector<AgentInfo>{agent("codex")}), Succeeds());
  // Saving an empty list succeeds and removes the earlier agent. Reading then gives none, so an
  // empty probe looks the same as no probe.
  ASSERT_THAT(store->cache_agents(std::vector<AgentInfo>{}), Succeeds());
  EXPECT_THAT(store->cached_agents(), IsNone());
}

TEST_F(ProcessesTest, AFailedReplacementKeepsThePreviousCache) {
  auto store = open();
  const std::vector<AgentInfo> previous = {agent("codex", "codex-cli 0.165.0")};
  ASSERT_THAT(store->cache_agents(previous), Succeeds());
  // The repeated id comes last, so a replacement done row by row would fail with the old rows
  // already gone. The previous cache survives only if the whole change is undone.
  const std::vector<AgentInfo> twice = {agent("claude"), agent("mirel"), agent("claude")};
  EXPECT_THAT(store->cache_agents(twice), FailsWith(storage_error()));
  EXPECT_THAT(store->cached_agents(), Yields(previous));
}

TEST_F(ProcessesTest, CachedRowsAreReadInIdOrderAndTheFirstExpiredRowEndsTheRead) {
  const std::int64_t now =
      std::chrono::floor<std::chrono::seconds>(clock_.wall_now().time_since_epoch()).count();
  const std::string fresh = std::to_string(now + 10);
  // An expiry equal to the current second is already stale.
  const std::string expired = std::to_string(now);
  const std::string good = agent_adapters::to_json_text(agent("x"));
  // The last two members are SQL expressions, not values, so a case can supply a quoted text, a
  // CAST or a bare number.
  struct Row {
    std::string id, info_sql, expires_sql;
  };
  struct Case {
    std::string name;
    std::vector<Row> rows;
    // Zero means the read gives none, not an empty list.
    std::optional<std::size_t> fresh_count;  // none: storage_error
  };
  // The broken row pairs show the order of reading: an expired row a ends the read before junk in
  // b is looked at, while junk in a is met first and fails. The real expiry lies in the future, so
  // it is refused for its type and not for its time.
  const std::vector<Case> cases = {
      {"all fresh", {{"a", "'" + good + "'", fresh}, {"b", "'" + good + "'", fresh}}, 2},
      {"one expired row makes the whole cache stale",
       {{"a", "'" + good + "'", fresh}, {"b", "'" + good + "'", expired}},
       0},
      {"an expired row before a broken one",
       {{"a", "'" + good + "'", expired}, {"b", "'junk'", fresh}},
       0},
      {"a broken row before an expired one",
       {{"a", "'junk'", fresh}, {"b", "'" + good + "'", expired}},
       std::nullopt},
      {"an expiry stored as text", {{"a", "'" + good + "'", "'soon'"}}, std::nullopt},
      {"an expiry stored as a real", {{"a", "'" + good + "'", fresh + ".5"}}, std::nullopt},
      {"info stored as a blob", {{"a", "CAST('" + good + "' AS BLOB)", fresh}}, std::nullopt},
      {"info of another record", {{"a", R"('{"id":"a"}')", fresh}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::CaseFile case_file(clock_);
    ASSERT_TRUE(case_file.ok());
    for (const auto& row : c.rows) {
      case_file.raw().exec("INSERT INTO discovery VALUES('" + row.id + "'," + row.info_sql + "," +
                           row.expires_sql + ")");
    }
    auto cached = case_file.store().cached_agents();
    if (!c.fresh_count) {
      EXPECT_THAT(cached, FailsWith(storage_error()));
    } else if (*c.fresh_count == 0) {
      EXPECT_THAT(cached, IsNone());
    } else {
      ASSERT_THAT(cached, Succeeds());
      ASSERT_TRUE(cached->has_value());
      EXPECT_EQ((*cached)->size(), *c.fresh_count);
    }
  }
}

}  // namespace
}  // namespace agentd::store
