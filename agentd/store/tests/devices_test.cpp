/*
 * Checks how the store grants, revokes, lists, marks as seen and authorizes paired devices. Most
 * expectations go through the store's own methods, while a second raw SQLite connection looks at
 * the columns behind them or changes rows without the store's knowledge. Times come from the
 * fixture's clock, which the tests move by hand, so expected timestamps are exact texts. Revoking
 * keeps the row and only hides the device, and several tests rest on that.
 */
#include <functional>

#include "agentd/store/errors.hpp"
#include "agentd/types/error.hpp"
#include "agentd/types/time_text.hpp"
#include "store_fixture.hpp"

namespace agentd::store {
namespace {

using test_support::FailsWith;
using test_support::RawDb;
using test_support::Succeeds;
using types::PairedDevice;
using types::storage_error;
using Words = std::vector<std::string>;

class DevicesTest : public test_support::StoreTest {
 protected:
  // Gives the clock's present time as the store writes it. A text needed after the clock moves
  // must be saved first.
  std::string clock_text() const { return types::system_time_text(clock_.wall_now()); }
};

TEST_F(DevicesTest, AGrantedDeviceIsOfflineNeverSeenAndListsWithItsPermissionsInOrder) {
  auto store = open();
  auto granted = store->grant("dev-a", "Phone", Words{"view", "task", "approval", "session"});
  ASSERT_THAT(granted, Succeeds());
  // The clock has not moved since the grant, so clock_text() still equals the pairing time.
  const PairedDevice expected{"dev-a",
                              "Phone",
                              clock_text(),
                              std::nullopt,
                              "offline",
                              std::nullopt,
                              {"view", "task", "approval", "session"}};
  EXPECT_EQ(*granted, expected);
  EXPECT_EQ(store->devices(), std::vector<PairedDevice>{expected});
  // Read on a separate connection, the column shows the stored form: a compact JSON array in the
  // order of the grant, not sorted.
  RawDb raw(file());
  EXPECT_EQ(raw.value("SELECT permissions FROM devices"),
            R"(["view","task","approval","session"])");
}

TEST_F(DevicesTest, ARevokedDeviceGrantedAgainIsPairedWithItsNewValuesAndOldLastSeen) {
  auto store = open();
  ASSERT_THAT(store->grant("dev", "Old name", Words{"view"}), Succeeds());
  // The two advances keep the three times apart: first grant at T, seen at T+5 s, second grant at
  // T+10 s.
  clock_.advance(std::chrono::seconds(5));
  ASSERT_THAT(store->seen("dev"), Succeeds());
  const std::string seen_at = clock_text();
  ASSERT_THAT(store->revoke("dev"), Succeeds());
  EXPECT_TRUE(store->devices()->empty());

  clock_.advance(std::chrono::seconds(5));
  auto regranted = store->grant("dev", "New name", Words{"view", "session"});
  ASSERT_THAT(regranted, Succeeds());
  // The record returned by grant leaves last_seen empty although the row still holds the old
  // value; the listing below does show it.
  EXPECT_EQ(regranted->last_seen, std::nullopt);
  EXPECT_EQ(regranted->paired_at, clock_text());

  auto listed = store->devices();
  ASSERT_THAT(listed, Succeeds());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->at(0).name, "New name");
  EXPECT_EQ(listed->at(0).paired_at, clock_text());
  EXPECT_EQ(listed->at(0).last_seen, seen_at);
  EXPECT_EQ(listed->at(0).permissions, (Words{"view", "session"}));
  EXPECT_THAT(store->authorize("dev", {"session"}), Succeeds());
}

TEST_F(DevicesTest, RevokingNeedsARowAndMayBeRepeated) {
  auto store = open();
  // With no row at all, revoking is an error.
  EXPECT_THAT(store->revoke("dev"), FailsWith(errors::device_not_paired()));
  // Pins the literal code and sentence, which a comparison against the same function could not do.
  EXPECT_EQ(errors::device_not_paired(),
            types::TesselError::create("not_found", "Device is not paired."));
  ASSERT_THAT(store->grant("dev", "Phone", Words{"view"}), Succeeds());
  EXPECT_THAT(store->revoke("dev"), Succeeds());
  // The first revocation left the row in place, so the second still finds one and succeeds.
  EXPECT_THAT(store->revoke("dev"), Succeeds());
  // Even an empty list of required words does not let a revoked device through.
  EXPECT_THAT(store->authorize("dev", {}), FailsWith(errors::device_not_authorized()));
}

TEST_F(DevicesTest, SeenTouchesOnlyPairedDevices) {
  auto store = open();
  ASSERT_THAT(store->grant("paired", "A", Words{"view"}), Succeeds());
  ASSERT_THAT(store->grant("revoked", "B", Words{"view"}), Succeeds());
  ASSERT_THAT(store->revoke("revoked"), Succeeds());
  // Moves the clock off the grant time by a fraction of a second as well, so last_seen has to be
  // written from the clock at the moment of the call.
  clock_.advance(std::chrono::milliseconds(1500));
  EXPECT_THAT(store->seen("paired"), Succeeds());
  // The call succeeds without writing anything: the row's last_seen stays NULL below.
  EXPECT_THAT(store->seen("revoked"), Succeeds());
  EXPECT_THAT(store->seen("unknown"), Succeeds());
  RawDb raw(file());
  EXPECT_THAT(raw.rows("SELECT id,last_seen FROM devices ORDER BY id"),
              ::testing::ElementsAre(::testing::ElementsAre("paired", clock_text()),
                                     ::testing::ElementsAre("revoked", "NULL")));
  // Still two rows, so marking "unknown" as seen did not create one.
  EXPECT_EQ(raw.value("SELECT count(*) FROM devices"), "2");
}

TEST_F(DevicesTest, DevicesListOldestGrantFirstAndNeverRevokedOnes) {
  auto store = open();
  for (const char* id : {"c", "a", "gone", "b"}) {
    ASSERT_THAT(store->grant(id, id, Words{"view"}), Succeeds());
    // Moves on after each grant, giving c, a, gone and b the times 0, 1, 2 and 3 s. The second
    // grant of c then happens at 4 s, which leaves a (1), b (3), c (4).
    clock_.advance(std::chrono::seconds(1));
  }
  ASSERT_THAT(store->revoke("gone"), Succeeds());
  // A new grant moves a device to the end.
  ASSERT_THAT(store->grant("c", "c", Words{"view"}), Succeeds());
  auto listed = store->devices();
  ASSERT_THAT(listed, Succeeds());
  Words ids;
  for (const auto& device : *listed) ids.push_back(device.device_id);
  EXPECT_EQ(ids, (Words{"a", "b", "c"}));
}

TEST_F(DevicesTest, AuthorizationNeedsAPairedDeviceWithPermissionsAndEveryRequiredWord) {
  auto store = open();
  ASSERT_THAT(store->grant("viewer", "V", Words{"view", "session"}), Succeeds());
  ASSERT_THAT(store->grant("full", "F", Words{"view", "session", "task", "approval"}), Succeeds());
  // Paired, but with no words at all: this device is refused even when nothing is required, while
  // "viewer" passes the same empty request.
  ASSERT_THAT(store->grant("empty", "E", Words{}), Succeeds());
  ASSERT_THAT(store->grant("revoked", "R", Words{"view"}), Succeeds());
  ASSERT_THAT(store->revoke("revoked"), Succeeds());

  const auto lacks = errors::permission_missing();
  const auto not_authorized = errors::device_not_authorized();
  struct Case {
    std::string device;
    std::vector<std::string_view> required;
    std::optional<types::TesselError> error;
  };
  // Words and device ids match exactly: "View", "view " and "" are not "view", and "VIEWER" is an
  // unknown device. All required words must be present, so "view" with "task" fails for the
  // viewer, while their order is free. Missing or revoked devices get a different error from
  // paired ones that lack a word.
  const std::vector<Case> cases = {
      {"viewer", {}, std::nullopt},
      {"viewer", {"view"}, std::nullopt},
      {"viewer", {"session", "view"}, std::nullopt},
      {"viewer", {"task", "approval"}, lacks},
      {"viewer", {"view", "task"}, lacks},
      {"viewer", {"View"}, lacks},
      {"viewer", {"view "}, lacks},
      {"viewer", {""}, lacks},
      {"full", {"task", "approval"}, std::nullopt},
      {"empty", {}, lacks},
      {"empty", {"view"}, lacks},
      {"revoked", {}, not_authorized},
      {"revoked", {"view"}, not_authorized},
      {"unknown", {}, not_authorized},
      {"VIEWER", {}, not_authorized},
  };
  for (const auto& c : cases) {
    // Several cases share a device, so the trace needs the required words too to tell them apart.
    SCOPED_TRACE(c.device + " requiring " + ::testing::PrintToString(c.required));
    auto result = store->authorize(c.device, c.required);
    if (c.error) {
      EXPECT_THAT(result, FailsWith(*c.error));
    } else {
      EXPECT_THAT(result, Succeeds());
    }
  }
  // The loop compares errors built by the same functions, so the actual texts are pinned
  // separately here.
  EXPECT_EQ(lacks, types::TesselError::create("unauthorized",
                                              "The device lacks the required permission."));
  EXPECT_EQ(not_authorized,
            types::TesselError::create("unauthorized", "Device is not authorized."));
}

// Checks repeat for every output event of a stream, so each must read the row as it is at
// that moment, whoever changed it since the last check, and must leave no read open behind.
TEST_F(DevicesTest, EveryRepeatedCheckReadsTheRowAsItIsNow) {
  auto store = open();
  // Changes made on this second connection bypass the store, so an answer remembered inside the
  // store would show up as stale. It also runs the checkpoint at the end of each step, whose first
  // result column is 0 when nothing blocked it.
  RawDb raw(file());
  const auto not_authorized = errors::device_not_authorized();
  const auto lacks = errors::permission_missing();
  struct Step {
    std::string change;  // what happens before the check
    std::function<void()> apply;
    std::optional<types::TesselError> error;
  };
  // The steps build on one another: the restoring step, for one, flips back the flag set just
  // before it and relies on the permissions from the earlier grant.
  const std::vector<Step> steps = {
      {"granted",
       [&] {
         ASSERT_THAT(store->grant("dev", "D", Words{"task", "approval"}), Succeeds());
       },
       std::nullopt},
      {"nothing", [] {}, std::nullopt},
      {"revoked by the store", [&] { ASSERT_THAT(store->revoke("dev"), Succeeds()); },
       not_authorized},
      {"granted again",
       [&] {
         ASSERT_THAT(store->grant("dev", "D", Words{"task", "approval"}), Succeeds());
       },
       std::nullopt},
      {"revoked by another connection",
       [&] { raw.exec("UPDATE devices SET revoked=1 WHERE id='dev'"); }, not_authorized},
      {"restored by another connection",
       [&] { raw.exec("UPDATE devices SET revoked=0 WHERE id='dev'"); }, std::nullopt},
      {"a permission taken by another connection",
       [&] { raw.exec(R"(UPDATE devices SET permissions='["task"]' WHERE id='dev')"); }, lacks},
      {"granted with the other permission only",
       [&] { ASSERT_THAT(store->grant("dev", "D", Words{"approval"}), Succeeds()); }, lacks},
      {"row deleted by another connection", [&] { raw.exec("DELETE FROM devices"); },
       not_authorized},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.change);
    step.apply();
    // The second round asks again with nothing changed, so a check must also leave the store ready
    // for the next one.
    for (int again = 0; again < 2; ++again) {
      auto result = store->authorize("dev", {"task", "approval"});
      if (step.error) {
        EXPECT_THAT(result, FailsWith(*step.error));
      } else {
        EXPECT_THAT(result, Succeeds());
      }
    }
    // A read left open by the store would keep a full checkpoint from completing.
    EXPECT_EQ(raw.rows("PRAGMA wal_checkpoint(TRUNCATE)").at(0).at(0), "0");
  }
}

TEST_F(DevicesTest, AStoredRowThatIsNotADeviceIsAStorageError) {
  struct Case {
    std::string name;
    // Holds an SQL expression rather than a plain text, so that a case can also store a blob.
    std::string permissions_sql;
    std::string last_seen_sql;
  };
  const std::vector<Case> cases = {
      {"permissions not JSON", "'view'", "NULL"},
      {"permissions an object", R"('{"view":true}')", "NULL"},
      {"permissions hold a number", R"('["view",1]')", "NULL"},
      {"permissions a blob", R"(CAST('["view"]' AS BLOB))", "NULL"},
      {"last_seen a blob", R"('["view"]')", "X'3432'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own database, so a broken row cannot affect the next case.
    test_support::CaseFile case_file(clock_);
    ASSERT_TRUE(case_file.ok());
    auto& store = case_file.store();
    auto& raw = case_file.raw();
    // The other columns hold ordinary values, which leaves the column under test as the only
    // reason to fail. The blob case for permissions even carries valid JSON: there the SQLite type
    // alone is wrong.
    raw.exec(
        "INSERT INTO devices(id,name,paired_at,last_seen,permissions) VALUES('dev','N',"
        "'2025-01-01T00:00:00.000Z'," +
        c.last_seen_sql + "," + c.permissions_sql + ")");
    EXPECT_THAT(store.devices(), FailsWith(storage_error()));
    if (c.last_seen_sql == "NULL") {
      // Requiring no words means the failure comes from reading the permissions, not from a
      // missing one. The case with a bad last_seen is left out, as only the listing is checked for
      // it.
      EXPECT_THAT(store.authorize("dev", {}), FailsWith(storage_error()));
    }
  }
}

TEST_F(DevicesTest, TextsAreStoredAsValuesNeverAsSql) {
  auto store = open();
  // The quote would end a text literal if the id were pasted into a statement. The name below and
  // the permission "it's" try the same in other columns.
  const std::string id = "x') ; DROP TABLE devices; --";
  const std::string name = "Robert'); DELETE FROM devices WHERE ('1'='1";
  ASSERT_THAT(store->grant(id, name, Words{"view", "it's"}), Succeeds());
  ASSERT_THAT(store->grant("other", "O", Words{"view"}), Succeeds());
  ASSERT_THAT(store->seen(id), Succeeds());
  EXPECT_THAT(store->authorize(id, {"it's"}), Succeeds());
  auto listed = store->devices();
  ASSERT_THAT(listed, Succeeds());
  ASSERT_EQ(listed->size(), 2u);
  // Both grants carry the same clock time, and the one made first is still expected first.
  EXPECT_EQ(listed->at(0).device_id, id);
  EXPECT_EQ(listed->at(0).name, name);
}

}  // namespace
}  // namespace agentd::store
