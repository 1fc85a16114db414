/*
 * Pins the JSON form of the records as exact text, so a changed key order, a null turned into a
 * missing key or a number turned into a string fails. The later tests run the two readers over
 * good and bad input and look mainly at whether a record comes back. The cases share no state and
 * can run in any order.
 */
#include "agentd/types/records.hpp"

#include <gtest/gtest.h>

#include "agentd/types/error_json.hpp"

namespace agentd::types {
namespace {

// A default-constructed record already has the state "starting", and its absent optionals appear
// as null.
TEST(RecordJson, NetworkInfoAtOpen) {
  EXPECT_EQ(to_json_text(NetworkInfo{}),
            R"({"state":"starting","endpoint_id":null,"detail":null})");
}

TEST(RecordJson, PairedDeviceOmitsAnAbsentPathKindAndPlacesAPresentOne) {
  PairedDevice device{"d1",         "Phone", "2025-03-04T05:06:07.089Z", std::nullopt, "offline",
                      std::nullopt, {"view"}};
  EXPECT_EQ(to_json_text(device),
            R"({"device_id":"d1","name":"Phone","paired_at":"2025-03-04T05:06:07.089Z",)"
            R"("last_seen":null,"connection":"offline","permissions":["view"]})");
  // The same device is written again with only these two fields changed, so the second text shows
  // where path_kind is placed.
  device.path_kind = "direct";
  device.connection = "online";
  EXPECT_EQ(
      to_json_text(device),
      R"({"device_id":"d1","name":"Phone","paired_at":"2025-03-04T05:06:07.089Z",)"
      R"("last_seen":null,"connection":"online","path_kind":"direct","permissions":["view"]})");
}

TEST(RecordJson, ProcessInfoWithNegativeExitCodeAndNullPid) {
  // The code -3 shows that exit codes are signed, while the absent pid is still written as null.
  ProcessInfo info{"p", "g", "codex", "dev", std::nullopt, "lost", "2025-03-04T05:06:07.089Z", -3};
  EXPECT_EQ(to_json_text(info),
            R"({"process_id":"p","generation":"g","agent_id":"codex","owner_device_id":"dev",)"
            R"("pid":null,"state":"lost","started_at":"2025-03-04T05:06:07.089Z","exit_code":-3})");
}

TEST(RecordJson, PairingStateWithRequestAndTextEscapes) {
  PairingState state{"s", "2025-01-01T00:00:00.000Z",
                     PairRequest{"r",
                                 "s",
                                 "d",
                                 "Tab\t\"q\"\\ é",
                                 {"view", "session"},
                                 "2025-01-01T00:00:00.000Z",
                                 "pending"},
                     "pending"};
  // In the raw string the tab, quotes and backslash stand as JSON escapes, while é is expected
  // unescaped. The window's own state comes after the whole request, separate from the request's
  // state.
  EXPECT_EQ(to_json_text(state),
            R"({"session_id":"s","expires_at":"2025-01-01T00:00:00.000Z","request":)"
            R"({"request_id":"r","session_id":"s","device_id":"d","name":"Tab\t\"q\"\\ é",)"
            R"("permissions":["view","session"],"expires_at":"2025-01-01T00:00:00.000Z",)"
            R"("state":"pending"},"state":"pending"})");
}

// The revision is quoted although it holds a number, unlike uptime_secs. The untouched fields also
// show the defaults: empty lists as [], an idle pairing and the device name "Quorvel".
TEST(RecordJson, SnapshotCarriesItsRevisionAsAString) {
  Snapshot snapshot;
  snapshot.service_instance = "00000000-0000-4000-8000-000000000000";
  snapshot.revision = "0";
  EXPECT_EQ(
      to_json_text(snapshot),
      R"({"service_instance":"00000000-0000-4000-8000-000000000000","revision":"0",)"
      R"("status":{"running":true,"uptime_secs":0,"network":{"state":"starting",)"
      R"("endpoint_id":null,"detail":null},"active_processes":0,"connected_devices":0},)"
      R"("agents":[],"devices":[],"processes":[],"pairing":{"session_id":null,)"
      R"("expires_at":null,"request":null,"state":"idle"},"settings":{"device_name":"Quorvel"}})");
}

TEST(RecordJson, ErrorIsCodeThenMessage) {
  EXPECT_EQ(
      dump_compact(to_json_value(storage_error())),
      R"({"code":"storage_error","message":"Local metadata storage is unavailable. Check the application data directory."})");
}

TEST(ProcessInfoReader, AppliesTheStrictRules) {
  // Holds the required fields except state and has no braces, so each case adds what it tests and
  // closes the object itself.
  const std::string base =
      R"("process_id":"p","generation":"g","agent_id":"a","owner_device_id":"o","started_at":"t")";
  struct Case {
    std::string text;
    bool readable;
  };
  // The pid 4294967296 is one more than a 32-bit unsigned number can hold, and -1 lies just below
  // its range. The quoted "0" shows that text is not converted to a number.
  const Case cases[] = {
      {"{" + base + R"(,"state":"running","pid":7,"exit_code":null})", true},
      {"{" + base + R"(,"state":"running"})", true},                  // pid and exit_code missing
      {"{" + base + R"(,"state":"running","extra":{"x":1}})", true},  // unknown key dropped
      {"{" + base + "}", false},                                      // no state
      {"{" + base + R"(,"state":"a","state":"b"})", false},           // duplicate key
      {"{" + base + R"(,"state":"running","pid":-1})", false},
      {"{" + base + R"(,"state":"running","pid":4294967296})", false},
      {"{" + base + R"(,"state":"running","exit_code":"0"})", false},
      {"{" + base + R"(,"state":7})", false},
      {"[]", false},
  };
  for (const auto& c : cases) {
    // The input is printed on failure, as the rows have no names.
    EXPECT_EQ(process_info_from_json(c.text).has_value(), c.readable) << c.text;
  }
  auto read = process_info_from_json("{" + base + R"(,"state":"running","pid":null})");
  // Stops the test here if nothing was read, because the next line dereferences the result.
  ASSERT_TRUE(read);
  // An explicit null gives the same result as a missing pid.
  EXPECT_EQ(read->pid, std::nullopt);
}

TEST(AppSettingsReader, NeedsExactlyOneDeviceName) {
  // An unknown key is skipped whatever its value, here an array.
  EXPECT_EQ(app_settings_from_json(R"({"device_name":"Mac","other":[1]})")->device_name, "Mac");
  EXPECT_FALSE(app_settings_from_json(R"({"other":"x"})"));
  // A repeated key is refused outright; neither the first nor the last value wins.
  EXPECT_FALSE(app_settings_from_json(R"({"device_name":"a","device_name":"b"})"));
  EXPECT_FALSE(app_settings_from_json(R"({"device_name":3})"));
}

}  // namespace
}  // namespace agentd::types
