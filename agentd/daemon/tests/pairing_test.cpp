/*
 * Takes pairing through a whole daemon: a window is started, a token submitted, and the request
 * approved, rejected, cancelled or left to expire, with results, the state read back and the
 * emitted events compared. PairingTest announces a ready endpoint and subscribes one receiver in
 * SetUp. Its events() helper empties that receiver, so tests call it to discard earlier events
 * before the step they examine. FixedRandomTest opens daemons of its own on a seeded random source
 * and compares the values they draw.
 */
#include <sqlite3.h>

#include <set>
#include <thread>

#include "daemon_fixture.hpp"

namespace agentd {
namespace {

using namespace std::chrono_literals;
using testing::DaemonTest;
using testing::event_names;
using types::TesselError;

// Has the form of an endpoint identifier: 64 lowercase hex digits.
const std::string kEndpoint(64, 'e');
// Wrong, used and expired tokens share this one error, so a caller cannot tell which case it hit.
const TesselError kInvalidInvitation =
    TesselError::create("unauthorized", "Pairing invitation is invalid, consumed or expired.");

class PairingTest : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    // start_pairing() is refused while no endpoint is bound, so this has to come before a test
    // starts a window.
    daemon().set_network("ready", kEndpoint, "ready");
    // Subscribing last keeps events emitted earlier in SetUp out of the receiver, since a receiver
    // begins at the next event sent.
    receiver_.emplace(daemon().subscribe());
  }
  types::PairSession start() {
    auto session = await(daemon().start_pairing());
    // The ASSERT macros need a function returning void, so this helper reports a failure with
    // EXPECT and shows the daemon's message.
    EXPECT_TRUE(session) << (session ? "" : session.error().message);
    return *session;
  }
  types::PairRequest submit(const std::string& token, const std::string& device = "phone-1") {
    auto request = await(daemon().submit_pair(token, device, "Phone"));
    EXPECT_TRUE(request) << (request ? "" : request.error().message);
    return *request;
  }
  // Takes the queued events and keeps their names, so a second call straight afterwards finds
  // nothing.
  std::vector<std::string> events() { return event_names(*receiver_); }

  // Optional because an EventReceiver has no default constructor and the daemon to subscribe to is
  // there only once the base SetUp has run.
  std::optional<EventReceiver> receiver_;
};

TEST_F(PairingTest, StartGivesASortedInvitationAndAnnouncesTheWindow) {
  const auto session = start();
  EXPECT_EQ(session.endpoint_id, kEndpoint);
  ASSERT_EQ(session.token.size(), 64u);
  EXPECT_EQ(session.token.find_first_not_of("0123456789abcdef"), std::string::npos);
  // A UTC time with milliseconds, such as 2026-01-01T00:00:00.000Z, is 24 characters long.
  EXPECT_EQ(session.expires_at.size(), 24u);
  // Compared as exact text: the keys stand in alphabetical order, there is no white space, and
  // version is a number.
  EXPECT_EQ(session.qr_payload, R"({"device_name":"Quorvel","endpoint_id":")" + kEndpoint +
                                    R"(","expires_at":")" + session.expires_at +
                                    R"(","session_id":")" + session.session_id + R"(","token":")" +
                                    session.token + R"(","version":1})");
  EXPECT_EQ(events(), std::vector<std::string>{"pairing-progress"});
  const auto state = await(daemon().pairing_state());
  EXPECT_EQ(state.state, "waiting");
  EXPECT_EQ(state.session_id, session.session_id);

  // A window that is still waiting blocks a second start instead of being replaced by it.
  EXPECT_EQ(await(daemon().start_pairing()).error(),
            TesselError::create("conflict", "A pairing window is already active."));
}

// The host's name is read before the window changes: a failed read must not leave a
// window "waiting" that nobody holds a token for and that blocks every start for two minutes.
TEST_F(PairingTest, AFailedNameReadLeavesNoHalfOpenWindow) {
  sqlite3* db = nullptr;
  // A second connection to the daemon's own database plants a device_name that is a number, so the
  // settings row exists but the name cannot be read from it.
  ASSERT_EQ(sqlite3_open((data_folder() / "host.sqlite3").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "INSERT INTO metadata(key,value) VALUES('settings','{\"device_name\":3}') "
                         "ON CONFLICT(key) DO UPDATE SET value=excluded.value",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  events();
  EXPECT_EQ(await(daemon().start_pairing()).error().code, "storage_error");
  EXPECT_EQ(await(daemon().pairing_state()).state, "idle");
  EXPECT_TRUE(events().empty());
  // Valid settings overwrite the damaged row. The final start() then shows that the failed attempt
  // left nothing behind that blocks a new window.
  ASSERT_TRUE(daemon().update_settings({"Mac"}));
  EXPECT_EQ(await(daemon().pairing_state()).state, "idle");
  start();
}

TEST_F(PairingTest, StartNeedsABoundEndpoint) {
  daemon().set_network("starting", std::nullopt, std::nullopt);
  EXPECT_EQ(
      await(daemon().start_pairing()).error(),
      TesselError::create("network_error",
                          "The network endpoint is unavailable. Retry network startup first."));
}

TEST_F(PairingTest, OnlyTheExactTokenPairsAndOnlyOnce) {
  const auto session = start();
  std::string upper = session.token;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A token made of digits alone is unchanged by upper-casing. Submitting it would then succeed
  // and use up the window, so that check is skipped.
  const bool token_has_letters = upper != session.token;
  // One character short, one too many, and the right length with the wrong value. None of these
  // refusals may consume the token, because the correct one is submitted afterwards.
  for (const std::string& wrong :
       {session.token.substr(0, 63), session.token + "0", std::string(64, '0')}) {
    EXPECT_EQ(await(daemon().submit_pair(wrong, "phone-1", "Phone")).error(), kInvalidInvitation);
  }
  if (token_has_letters) {
    EXPECT_EQ(await(daemon().submit_pair(upper, "phone-1", "Phone")).error(), kInvalidInvitation);
  }
  events();
  const auto request = submit(session.token);
  EXPECT_EQ(request.state, "pending");
  EXPECT_EQ(request.session_id, session.session_id);
  EXPECT_EQ(request.permissions, (std::vector<std::string>{"view", "session", "task", "approval"}));
  EXPECT_EQ(events(), std::vector<std::string>{"pairing-progress"});
  // The token is single-use: a second device with the same token is refused.
  EXPECT_EQ(await(daemon().submit_pair(session.token, "phone-2", "Other")).error(),
            kInvalidInvitation);
  // The refused second device has not replaced the one recorded in the request.
  EXPECT_EQ(await(daemon().pairing_state()).request->device_id, "phone-1");
}

// The token "x" could not pair either, so getting the identifier or name message shows that those
// are checked before the token. A name made of blanks counts as empty.
TEST_F(PairingTest, SubmitValidatesIdentifierAndNameBeforeAnything) {
  start();
  EXPECT_EQ(await(daemon().submit_pair("x", "", "Phone")).error().message,
            "Identifier is empty, too long or contains control characters.");
  EXPECT_EQ(await(daemon().submit_pair("x", "phone", "  ")).error().message,
            "Name must contain 1 to 80 printable characters.");
}

TEST_F(PairingTest, ApprovalRulesAndTheGrant) {
  const auto request = submit(start().token);
  struct Case {
    std::vector<std::string> permissions;
    const char* message;
  };
  // In order: nothing selected, view left out, a permission that was not offered, then task and
  // approval each without the other. A refusal leaves the request pending, which the later
  // approval depends on.
  const Case refused[] = {
      {{}, "Select only permissions offered by this pairing request."},
      {{"session"}, "Select only permissions offered by this pairing request."},
      {{"view", "admin"}, "Select only permissions offered by this pairing request."},
      {{"task", "view"}, "Opaque Agent I/O requires task and approval permissions together."},
      {{"approval", "view"}, "Opaque Agent I/O requires task and approval permissions together."},
  };
  for (const auto& c : refused) {
    auto result = await(daemon().approve_pairing(request.request_id, c.permissions));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, "invalid_params");
    EXPECT_EQ(result.error().message, c.message);
  }
  EXPECT_EQ(await(daemon().approve_pairing("stale", {"view"})).error(),
            TesselError::create("conflict", "The pairing request is no longer pending."));
  events();

  // The selection is treated as a set: view, view, session is granted as session, view, without
  // the duplicate and in sorted order.
  auto device = await(daemon().approve_pairing(request.request_id, {"view", "view", "session"}));
  ASSERT_TRUE(device) << device.error().message;
  EXPECT_EQ(device->permissions, (std::vector<std::string>{"session", "view"}));
  // The pairing change is announced before the device change.
  EXPECT_EQ(events(), (std::vector<std::string>{"pairing-progress", "device-changed"}));
  EXPECT_TRUE(daemon().authorize("phone-1", {"session"}));
  const auto state = await(daemon().pairing_state());
  EXPECT_EQ(state.state, "approved");
  EXPECT_EQ(state.request->state, "approved");
  // What the device is told: the grant, no longer the offer.
  EXPECT_EQ(state.request->permissions, (std::vector<std::string>{"session", "view"}));

  // A finished window is replaced by the next start; cancelling it is a quiet success.
  EXPECT_TRUE(await(daemon().cancel_pairing(state.session_id.value())));
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(await(daemon().cancel_pairing("other")).error(),
            TesselError::create("conflict", "Pairing session is no longer current."));
  // Succeeds because an approved window no longer counts as active.
  start();
}

TEST_F(PairingTest, RejectAndCancelCloseTheWindow) {
  const auto first = submit(start().token);
  ASSERT_TRUE(await(daemon().reject_pairing(first.request_id)));
  EXPECT_EQ(await(daemon().pairing_state()).request->state, "rejected");
  // The first rejection ended the pending state, so repeating it is a conflict, not a quiet
  // success as with cancelling a finished window.
  EXPECT_EQ(await(daemon().reject_pairing(first.request_id)).error().code, "conflict");

  const auto second = start();
  submit(second.token);
  events();
  // Cancelling works after a device has submitted too, and it ends the request together with the
  // window, with a single event for both.
  ASSERT_TRUE(await(daemon().cancel_pairing(second.session_id)));
  const auto state = await(daemon().pairing_state());
  EXPECT_EQ(state.state, "cancelled");
  EXPECT_EQ(state.request->state, "cancelled");
  EXPECT_EQ(events(), std::vector<std::string>{"pairing-progress"});
}

TEST_F(PairingTest, WatchdogExpiresTheWindowOnceAfterTwoMinutes) {
  start();
  events();
  // The watchdog counts from when it begins to wait.
  ASSERT_TRUE(clock_.wait_for_sleepers(clock_.now() + 120s));
  // One second short of the 120s window, so nothing may be announced yet. The next 1s step reaches
  // the deadline exactly.
  clock_.advance(119s);
  ASSERT_TRUE(clock_.settle());
  EXPECT_TRUE(events().empty());
  clock_.advance(1s);
  ASSERT_TRUE(clock_.settle());
  EXPECT_EQ(events(), std::vector<std::string>{"pairing-progress"}) << "announced exactly once";
  // A further full window length shows that the watchdog does not fire again.
  clock_.advance(120s);
  ASSERT_TRUE(clock_.settle());
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(await(daemon().pairing_state()).state, "expired");
  // Reading the state of an expired window announces nothing.
  EXPECT_TRUE(events().empty());
}

TEST_F(PairingTest, SubmissionAfterTheDeadlineIsRefusedAndExpiresQuietly) {
  const auto session = start();
  events();
  // Lands exactly on the deadline, which already counts as expired, so even the correct token is
  // refused.
  clock_.advance(120s);
  // Racing the watchdog: whichever looks first expires the window; only the
  // watchdog announces it.
  EXPECT_EQ(await(daemon().submit_pair(session.token, "phone-1", "Phone")).error(),
            kInvalidInvitation);
  // The events are not compared here, because whether the watchdog has announced the expiry yet
  // depends on who looked first.
  EXPECT_EQ(await(daemon().pairing_state()).state, "expired");
}

TEST_F(PairingTest, ShutdownCancelsAnOpenWindowWithoutItsOwnEvent) {
  submit(start().token);
  events();
  ASSERT_TRUE(await(daemon().shutdown()));
  const auto state = await(daemon().pairing_state());
  EXPECT_EQ(state.state, "cancelled");
  EXPECT_EQ(state.request->state, "cancelled");
  // Two events in this order and no pairing-progress: the cancelled window shows only in the
  // state, which can still be read after shutdown.
  EXPECT_EQ(events(), (std::vector<std::string>{"host-stopping", "network-changed"}));
  EXPECT_EQ(await(daemon().start_pairing()).error(),
            TesselError::create("unavailable", "The host is shutting down."));
}

// Fixture for runs that must be repeatable: each run_with() call opens a separate daemon on a
// given seed and returns what it drew.
class FixedRandomTest : public DaemonTest {
 protected:
  struct Drawn {
    std::string service_instance, session_id, token, request_id;
    bool operator==(const Drawn&) const = default;
  };
  // A daemon of its own in `name`, drawing from a source fixed at `seed`.
  Drawn run_with(std::uint64_t seed, const std::string& name) {
    // Declared before the daemon so that it is destroyed after it, as the daemon draws from it
    // through a pointer.
    quorvel::rt::SeededRandom random(seed);
    // Set before open() because the service instance is chosen while the daemon is being built.
    daemon_random_ = &random;
    // Each name gives a run its own folder, so a repeated seed starts without data stored by the
    // previous run.
    folder_ = temp_.path() / name;
    auto opened = open();
    EXPECT_TRUE(opened);
    auto& daemon = **opened;
    daemon.set_network("ready", kEndpoint, "ready");
    auto session = await(daemon.start_pairing());
    EXPECT_TRUE(session);
    auto request = await(daemon.submit_pair(session->token, "phone-1", "Phone"));
    EXPECT_TRUE(request);
    Drawn drawn{daemon.hub().service_instance(), session->session_id, session->token,
                request->request_id};
    (void)await(daemon.shutdown());
    return drawn;
  }
};

TEST_F(FixedRandomTest, TheSameSeedGivesTheSameInstanceSessionTokenAndRequest) {
  const auto first = run_with(21, "first");
  // Equal although the folder differs, so the four values depend on the seed and the order of
  // draws, not on where the daemon keeps its data.
  EXPECT_EQ(run_with(21, "again"), first);
  const auto other = run_with(22, "other");
  EXPECT_NE(other.token, first.token);
  EXPECT_NE(other.session_id, first.session_id);
  EXPECT_NE(other.service_instance, first.service_instance);
  // Each is drawn afresh from the one sequence: no two of a run's values repeat.
  const std::set<std::string> distinct{first.service_instance, first.session_id, first.request_id};
  EXPECT_EQ(distinct.size(), 3u);
}

}  // namespace
}  // namespace agentd
