// Pairing a device with quorvel-peer over the pairing stream, while the user decides
// through the test host.

#include "networked_host.hpp"

namespace quorvel::peer_testing {
namespace {

using namespace std::chrono_literals;
using quorvel::test_host::TestHostProcess;

// Each test plays both sides: host_ drives the host as the panel would, while a quorvel-peer
// process or a blocking run of it acts as the device. Both must be alive at once, since pairing
// answers twice, first with a pending record and later with the decision.
class PairingOverQuicTest : public NetworkedHostTest {
 protected:
  // A new pairing window's invitation, as the panel shows it.
  std::string invitation() {
    // Every call opens a new window, so a test that needs the same invitation twice has to keep
    // the returned text.
    auto session = host_->call("start_pairing");
    EXPECT_TRUE(session.contains("ok")) << session.dump();
    // ASSERT cannot be used in a function that returns a value, so a failed start is recorded and
    // yields an empty string, which then fails in the caller's parsing or pairing.
    return session.contains("ok") ? session["ok"]["qr_payload"].get<std::string>() : std::string();
  }
};

// A rejection and a cancelled window give the device this same answer, so it cannot tell which of
// the two the user chose.
const Json kRejected = {{"code", "unauthorized"},
                        {"message", "Pairing was rejected, cancelled or expired."}};

// Each case runs the full exchange: open a window, send the invitation, read the pending record,
// decide, read the final record, then try an RPC with the same key. The Ping at the end shows
// whether the decision really changed the device's access and not just its printed answer.
TEST_F(PairingOverQuicTest, TheDeviceWaitsForTheUsersDecisionAndIsPairedOnlyWhenApproved) {
  ASSERT_TRUE(start_network().contains("ok"));
  struct Case {
    // Names both the key file and the device shown to the user, so each case is a separate device
    // and an earlier approval cannot help a later one.
    const char* device;
    // What the user does in the panel while the device waits.
    std::function<Json(TestHostProcess&, const Json& pending)> decide;
    // The exit status of the pair command: 0 once approved, 1 when the host refuses.
    int status;
  };
  // Approval and rejection name the request, while cancelling names the session, which ends the
  // window with the request still waiting in it.
  const Case cases[] = {
      {"approved-phone",
       [](TestHostProcess& host, const Json& pending) {
         return host.call("approve_pairing",
                          {{"requestId", pending["request_id"]}, {"permissions", {"view"}}});
       },
       0},
      {"rejected-phone",
       [](TestHostProcess& host, const Json& pending) {
         return host.call("reject_pairing", {{"requestId", pending["request_id"]}});
       },
       1},
      {"cancelled-phone",
       [](TestHostProcess& host, const Json& pending) {
         return host.call("cancel_pairing", {{"sessionId", pending["session_id"]}});
       },
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device);
    const auto invited = invitation();
    // The invitation on standard input, as a secret is best given.
    auto pairing =
        peer_in_background(c.device, {"pair", "--invitation-file", "-", "--name", c.device});
    pairing->write(invited + "\n");
    // The pending record is read from standard error and the final one from standard output, so a
    // script reading standard output sees the outcome alone.
    ASSERT_TRUE(pairing->wait_for("\n", 15s, true)) << pairing->so_far().err;
    auto pending = quorvel::json::parse_strict(pairing->so_far().err);
    ASSERT_TRUE(pending && pending->is_object()) << pairing->so_far().err;
    EXPECT_EQ((*pending)["state"], "pending");
    // The host reports the identifier that belongs to the key the device connected with, so the
    // user decides about that key and not about a claimed name.
    EXPECT_EQ((*pending)["device_id"], device_id(c.device));
    EXPECT_EQ((*pending)["name"], c.device);
    // Still waiting: nothing is decided yet.
    EXPECT_FALSE(pairing->wait_for("\n", 300ms)) << pairing->so_far().out;

    auto decided = c.decide(*host_, *pending);
    ASSERT_TRUE(decided.contains("ok")) << decided.dump();
    // The process ends by itself once the decision reaches it, and its whole output is then
    // available in run.
    auto run = pairing->finish(10s);
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    auto ping = rpc(c.device, "Ping");
    if (c.status == 0) {
      // The expected final record is the pending one with two members replaced, so a change in any
      // other member, such as the request or device identifier, also fails the comparison.
      auto approved = *pending;
      approved["state"] = "approved";
      approved["permissions"] = {"view"};  // granted, of the four offered
      EXPECT_EQ(run.json(), approved);
      EXPECT_EQ(ping.status, 0) << ping.out << ping.err;
      EXPECT_EQ(ping.out, "null");
    } else {
      EXPECT_EQ(run.json(), kRejected) << run.out;
      EXPECT_EQ(ping.json(),
                Json({{"code", "unauthorized"}, {"message", "Device is not authorized."}}))
          << ping.out;
    }
  }
}

// The peer is started directly with only its key, because the helper used elsewhere is not needed
// when the address and host identifier come from the invitation.
TEST_F(PairingOverQuicTest, AnInvitationThatCarriesTheHostNeedsNoHostOptions) {
  ASSERT_TRUE(start_network().contains("ok"));
  // As the panel completes it: the host's direct addresses beside the daemon's members.
  auto invited = quorvel::json::parse_strict(invitation());
  ASSERT_TRUE(invited);
  (*invited)["network"] = {{"direct_addresses", {"127.0.0.1:" + port_}}};
  // The file holds the compact JSON on one line with a closing newline, the same form the other
  // tests write to standard input.
  const auto invitation_file = (folder_ / "invitation.json").string();
  quorvel::sys::testing::write_file(invitation_file, quorvel::json::dump_compact(*invited) + "\n");
  auto pairing = std::make_unique<BackgroundRun>(
      QUORVEL_PEER_BINARY, std::vector<std::string>{"--key", key_of("tablet").string(), "pair",
                                                    "--invitation-file", invitation_file});
  ASSERT_TRUE(pairing->wait_for("\n", 15s, true)) << pairing->so_far().err;
  auto pending = quorvel::json::parse_strict(pairing->so_far().err);
  ASSERT_TRUE(pending && pending->is_object()) << pairing->so_far().err;
  // No --name was given, so the peer introduces itself by its default name.
  EXPECT_EQ((*pending)["name"], "quorvel-peer");
  auto approved = host_->call("approve_pairing", {{"requestId", (*pending)["request_id"]},
                                                  {"permissions", {"view", "session"}}});
  ASSERT_TRUE(approved.contains("ok")) << approved.dump();
  auto run = pairing->finish(10s);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.json()["state"], "approved");
  // The permissions were granted as view, session and come back as session, view. JSON arrays
  // compare in order, so this also fixes the order in which the host reports them.
  EXPECT_EQ(run.json()["permissions"], Json({"session", "view"})) << run.out;
  EXPECT_EQ(rpc("tablet", "Ping").out, "null");
}

TEST_F(PairingOverQuicTest, AnInvitationThatIsNotTheOpenOneIsRefused) {
  ASSERT_TRUE(start_network().contains("ok"));
  // The first window is cancelled before the second opens, which leaves a well-formed invitation
  // whose session is over and whose token can be tried against the new session.
  auto stale = quorvel::json::parse_strict(invitation());
  ASSERT_TRUE(stale);
  ASSERT_TRUE(
      host_->call("cancel_pairing", {{"sessionId", (*stale)["session_id"]}}).contains("ok"));
  auto open = quorvel::json::parse_strict(invitation());
  ASSERT_TRUE(open);
  // The invitation is taken by value, so open stays unchanged for the last pairing. Passing
  // nullptr keeps the member but makes it JSON null.
  auto with = [](Json invitation, const char* key, Json value) {
    invitation[key] = std::move(value);
    return quorvel::json::dump_compact(invitation);
  };
  struct Case {
    const char* name;
    std::string invitation;
    int status;
    Json printed;
  };
  const Json not_active = {{"code", "unauthorized"},
                           {"message", "Invitation is no longer active."}};
  const Json invalid = {{"code", "unauthorized"},
                        {"message", "Pairing invitation is invalid, consumed or expired."}};
  // A session that is over is refused as not active, while the open session with a wrong token is
  // refused as invalid. The 257-byte token is one byte over the limit of 256 and gets its own
  // code. Without a token the peer stops with a usage error, status 2.
  const Case cases[] = {
      {"an earlier window's invitation", quorvel::json::dump_compact(*stale), 1, not_active},
      {"the open session with the earlier token", with(*open, "token", (*stale)["token"]), 1,
       invalid},
      {"a token over 256 bytes",
       with(*open, "token", std::string(257, 'a')),
       1,
       {{"code", "invalid_params"}, {"message", "Pair request exceeds limits."}}},
      {"no token at all", with(*open, "token", nullptr), 2, nullptr},
  };
  for (const auto& c : cases) {
    auto run = peer("intruder", {"pair", "--invitation-file", "-"}, c.invitation + "\n");
    EXPECT_EQ(run.status, c.status) << c.name << ": " << run.out << run.err;
    // Only status 1 comes with a JSON error on standard output to compare; for status 2 the
    // printed value in the table is a filler.
    if (c.status == 1) {
      EXPECT_EQ(run.json(), c.printed) << c.name;
    }
  }
  // None of them used up the open window: its own invitation still pairs.
  // The invitation on the command line, where every local user can read it, still serves.
  auto pairing =
      peer_in_background("phone", {"pair", "--invitation", quorvel::json::dump_compact(*open)});
  ASSERT_TRUE(pairing->wait_for("\n", 15s, true)) << pairing->so_far().err;
  // The pending record came from the peer; this asks the host too, so both sides agree that the
  // request waits for a decision.
  auto state = host_->call("pairing_state");
  EXPECT_EQ(state["ok"]["state"], "pending") << state.dump();
}

}  // namespace
}  // namespace quorvel::peer_testing
