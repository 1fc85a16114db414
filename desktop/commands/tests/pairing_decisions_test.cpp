/*
 * These tests follow a pairing request from a started session through a presented token to
 * approval, rejection or cancellation. The snapshot is the witness throughout: its pairing state
 * shows the decision, its device list shows what was granted, and its revision shows whether
 * anything changed at all. A decision needs a request that is still pending, so the order is to
 * start, present and then decide, and a second decision on the same request is a conflict.
 */
#include "commands_fixture.hpp"

namespace agent_tessel_desktop_lib::commands {
namespace {

using agentd::types::TesselError;

// The tests compare whole errors, code and message, so a change of wording in any of these four
// texts fails them.
const TesselError kNotOffered = TesselError::create(
    "invalid_params", "Select only permissions offered by this pairing request.");
const TesselError kPairTogether = TesselError::create(
    "invalid_params", "Opaque Agent I/O requires task and approval permissions together.");
const TesselError kNotPending =
    TesselError::create("conflict", "The pairing request is no longer pending.");
const TesselError kNotCurrent =
    TesselError::create("conflict", "Pairing session is no longer current.");

class PairingDecisions : public testing::CommandsTest {
 protected:
  // Pairing needs the daemon, so the shell is initialized before each test.
  void SetUp() override { initialize_shell(); }
};

TEST_F(PairingDecisions, ApprovalPermissionRules) {
  auto session = await(start_pairing(state(), "main")).value();
  auto request = present(session);
  // Task and approval are granted together or not at all, so either one alone is refused. An
  // unknown name and an empty list count as not offered. So does session by itself, although the
  // same name is accepted beside view further down.
  const std::pair<std::vector<std::string>, TesselError> refused[] = {
      {{"view", "task"}, kPairTogether}, {{"view", "approval"}, kPairTogether},
      {{"view", "admin"}, kNotOffered},  {{}, kNotOffered},
      {{"session"}, kNotOffered},
  };
  for (const auto& [permissions, error] : refused) {
    EXPECT_EQ(await(approve_pairing(state(), request.request_id, permissions)).error(), error);
    EXPECT_EQ(snapshot().pairing.state, "pending");  // the user may choose again
  }
  // The identifier does not match, so this is a conflict even though the permission is valid. The
  // real request stays pending and is approved next.
  EXPECT_EQ(await(approve_pairing(state(), "another-request", {"view"})).error(), kNotPending);
  // The list is unsorted and names view twice; the device ends up with each name once, in
  // alphabetical order.
  ASSERT_TRUE(await(approve_pairing(state(), request.request_id,
                                    {"view", "task", "session", "approval", "view"})));
  const auto after = snapshot();
  EXPECT_EQ(after.pairing.state, "approved");
  ASSERT_EQ(after.devices.size(), 1u);
  EXPECT_EQ(after.devices[0].permissions,
            (std::vector<std::string>{"approval", "session", "task", "view"}));
  // The approval used the request up, so repeating it is a conflict and not a silent success.
  EXPECT_EQ(await(approve_pairing(state(), request.request_id, {"view"})).error(), kNotPending);
}

TEST_F(PairingDecisions, DuplicatesSortedAwayAndRejection) {
  auto session = await(start_pairing(state(), "main")).value();
  auto request = present(session);
  ASSERT_TRUE(await(approve_pairing(state(), request.request_id, {"view", "view"})));
  EXPECT_EQ(snapshot().devices.at(0).permissions, std::vector<std::string>{"view"});

  session = await(start_pairing(state(), "main")).value();
  // The second argument sets this device apart from the one approved above.
  request = present(session, std::string(64, 'e'));
  EXPECT_EQ(await(reject_pairing(state(), "another-request")).error(), kNotPending);
  ASSERT_TRUE(await(reject_pairing(state(), request.request_id)));
  EXPECT_EQ(snapshot().pairing.state, "rejected");
  EXPECT_EQ(await(reject_pairing(state(), request.request_id)).error(), kNotPending);
  // The one device left is the one approved earlier; the rejection added none.
  EXPECT_EQ(snapshot().devices.size(), 1u);
}

TEST_F(PairingDecisions, CancelWithAndWithoutASessionIdentifier) {
  // Nothing held, nothing named: nothing happens.
  const auto revision = snapshot().revision;
  EXPECT_TRUE(await(cancel_pairing(state(), std::nullopt)));
  EXPECT_EQ(snapshot().revision, revision);

  // The held session, by default; a pending request is cancelled with it.
  auto first = await(start_pairing(state(), "main")).value();
  // The token is presented so that there is a pending request for the cancellation to take along.
  present(first);
  ASSERT_TRUE(await(cancel_pairing(state(), std::nullopt)));
  auto pairing = snapshot().pairing;
  EXPECT_EQ(pairing.state, "cancelled");
  EXPECT_EQ(pairing.request->state, "cancelled");
  EXPECT_FALSE(held_session());

  // An older session is no longer current, and the held one stays.
  auto second = await(start_pairing(state(), "main")).value();
  // Naming the first session must not fall back to the held one, or a late cancel from the page
  // would end a newer invitation.
  EXPECT_EQ(await(cancel_pairing(state(), first.session_id)).error(), kNotCurrent);
  EXPECT_EQ(held_session(), second.session_id);

  // By its identifier; again once ended: null, no event, the held session forgotten.
  ASSERT_TRUE(await(cancel_pairing(state(), second.session_id)));
  EXPECT_FALSE(held_session());
  const auto ended = snapshot().revision;
  ASSERT_TRUE(await(cancel_pairing(state(), second.session_id)));
  EXPECT_EQ(snapshot().revision, ended);
}

}  // namespace
}  // namespace agent_tessel_desktop_lib::commands
