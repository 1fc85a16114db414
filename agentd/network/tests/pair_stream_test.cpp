/*
 * Plays a device that presents a pairing invitation over an in-memory stream while the daemon,
 * driven directly, plays the user who approves, rejects or cancels. Each test opens a window if it
 * needs one, starts the flow with run(), sends a frame, and then reads answers or waits for the
 * flow's result. A successful pairing gives two answers, pending and approved; refusals are seen
 * as the flow's error instead. The flow's time limits follow clock_, which moves when a test
 * advances it, while waits on futures use real time.
 */
#include "agentd/network/pair_stream.hpp"

#include "agentd/network/flow_errors.hpp"
#include "agentd/network/frame_exchange.hpp"
#include "flow_fixture.hpp"
#include "quorvel/json/json.hpp"

namespace agentd::network {
namespace {

using testing::Duplex;
using testing::FlowTest;
using wyr_protocol::Frame;
using namespace std::chrono_literals;

const std::string kEndpoint(64, 'e');
const std::string kDevice(64, 'd');
const std::string kOtherDevice(64, 'c');
// The daemon gives this same error for a wrong token and for an invitation that another device has
// already taken, so tests of both cases compare with it.
const TesselError kInvalidInvitation =
    TesselError::create("unauthorized", "Pairing invitation is invalid, consumed or expired.");

class PairStreamTest : public FlowTest {
 public:
  void SetUp() override {
    FlowTest::SetUp();
    // Gives the daemon a ready network with an endpoint id before a test opens a pairing window.
    daemon().set_network("ready", kEndpoint, "ready");
  }
  // Returns an empty session on failure, because ASSERT cannot be used in a function that returns
  // a value. The EXPECT still marks the test failed.
  types::PairSession open_window() {
    auto session = await(daemon().start_pairing());
    EXPECT_TRUE(session) << (session ? "" : session.error().message);
    return session ? *session : types::PairSession{};
  }
  // The stream is held by reference, so the Duplex must outlive the flow. The device id is passed
  // in by the caller of pair_stream and is not part of the PairRequest, which is how a test can
  // act as a second device with the same invitation.
  std::future<Result<>> run(Duplex& stream, std::string device = kDevice) {
    return start(pair_stream(stream.send, stream.receive, daemon_handle(), std::move(device),
                             wyr_protocol::StreamOpen{2, "", "", 0, std::nullopt, false},
                             wyr_protocol::kMaxFrameBytes, clock_));
  }
  // A pairing answer's request, checked for the answer's form.
  quorvel::json::Json answer(Duplex& stream) {
    auto frame = receive(stream);
    if (!frame) {
      ADD_FAILURE() << "no answer";
      return {};
    }
    // The frame is checked for its type before any field is read, so a wrong frame gives a clear
    // failure instead of a null dereference.
    const auto* response = frame->get_if<wyr_protocol::RpcResponse>();
    if (!response) {
      ADD_FAILURE() << "not an RpcResponse";
      return {};
    }
    EXPECT_EQ(response->rpc_id, "pair");
    EXPECT_EQ(response->error_code, "");
    EXPECT_EQ(response->error_message, "");
    auto json = quorvel::json::parse_strict(response->body_json);
    EXPECT_TRUE(json);
    return json ? *json : quorvel::json::Json();
  }
  // Presents the invitation and takes the first answer: the pending request.
  quorvel::json::Json present(Duplex& stream, const types::PairSession& session,
                              std::string name = "Phone") {
    send(stream, wyr_protocol::PairRequest{session.session_id, session.token, std::move(name)});
    return answer(stream);
  }
  // The limit is real time and does not move clock_. The result is taken with get(), which empties
  // the future, so this can be called once for a flow that ended.
  Result<> finished(std::future<Result<>>& flow, std::chrono::milliseconds limit = 5s) {
    if (flow.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "the flow did not end";
      return std::unexpected(TesselError::create("test", "still running"));
    }
    return flow.get();
  }
};

TEST_F(PairStreamTest, ApprovalGivesAPendingThenAnApprovedAnswerAndPairsTheDevice) {
  const auto session = open_window();
  Duplex stream;
  auto flow = run(stream);
  const auto pending = present(stream, session);
  EXPECT_EQ(pending["state"], "pending");
  EXPECT_EQ(pending["session_id"], session.session_id);
  EXPECT_EQ(pending["device_id"], kDevice);
  EXPECT_EQ(pending["name"], "Phone");
  std::vector<std::string> keys;
  // Collects the keys in the order the JSON holds them, so the comparison covers the order of the
  // fields as well as their names.
  for (auto it = pending.begin(); it != pending.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"request_id", "session_id", "device_id", "name",
                                            "permissions", "expires_at", "state"}));

  // The clock stands still: the approval's events alone wake the waiting stream, which
  // waits for them beside its 200 ms re-check.
  ASSERT_TRUE(clock_.wait_for_sleepers(clock_.now() + 200ms));
  // clock_ is not advanced after the wait above, so the 200 ms re-check cannot come due and hide a
  // missing wake-up.
  ASSERT_TRUE(await(daemon().approve_pairing(pending["request_id"], {"view"})));
  const auto approved = answer(stream);
  EXPECT_EQ(approved["state"], "approved");
  EXPECT_EQ(approved["request_id"], pending["request_id"]);
  EXPECT_TRUE(finished(flow));
  EXPECT_TRUE(daemon().authorize(kDevice, {"view"}));
  EXPECT_FALSE(host_wrote_unread(stream));  // nothing follows the second answer
}

// Each case ends the pending request in another way, and the device gets the same error for all
// three. It therefore cannot tell a rejection from a cancelled or expired window.
TEST_F(PairStreamTest, EveryEndOfTheWindowWhileWaitingEndsTheStream) {
  struct Case {
    const char* name;
    std::function<void(PairStreamTest&, const types::PairSession&, const std::string&)> decide;
    TesselError expected;
  };
  const Case cases[] = {
      {"rejected",
       [](PairStreamTest& t, const types::PairSession&, const std::string& request) {
         ASSERT_TRUE(t.await(t.daemon().reject_pairing(request)));
       },
       pairing_request_ended()},
      {"cancelled in the panel",
       [](PairStreamTest& t, const types::PairSession& session, const std::string&) {
         ASSERT_TRUE(t.await(t.daemon().cancel_pairing(session.session_id)));
       },
       pairing_request_ended()},
      {"expired (the daemon's 120 s come before the stream's 125 s)",
       [](PairStreamTest& t, const types::PairSession&, const std::string&) {
         // 121 s lies between the two limits: past the daemon's 120 s, but short of the stream's
         // 125 s. A step beyond 125 s would let either limit end the flow, and the expected error
         // would no longer be certain.
         t.clock_.advance(121s);
       },
       pairing_request_ended()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto session = open_window();
    Duplex stream;
    auto flow = run(stream);
    const auto pending = present(stream, session);
    ASSERT_EQ(pending["state"], "pending");
    c.decide(*this, session, pending["request_id"]);
    EXPECT_EQ(finished(flow).error(), c.expected);
    // Asks for no permission at all, so a refusal here is not about a missing one.
    EXPECT_FALSE(daemon().authorize(kDevice, {}));
    (void)await(daemon().cancel_pairing(session.session_id));
  }
}

TEST_F(PairStreamTest, RefusalsBeforeTheDaemonIsAskedAndTheDaemonsOwn) {
  const auto session = open_window();
  struct Case {
    const char* name;
    Frame frame;
    TesselError expected;
  };
  // The two token cases fix the limit from both sides: 257 bytes are refused by the stream for
  // their size, while 256 bytes get through to the daemon, which refuses the token as wrong. The
  // cases share one session, so a refusal that consumed the invitation would show in the final
  // check.
  const Case cases[] = {
      {"not a pair request", wyr_protocol::Hello{1, 0, "x", 2048}, pair_request_required()},
      {"another session", wyr_protocol::PairRequest{"other", session.token, "Phone"},
       invitation_not_active()},
      {"token of 257 bytes",
       wyr_protocol::PairRequest{session.session_id, std::string(257, 'a'), "P"},
       pair_request_exceeds_limits()},
      {"name of 129 bytes",
       wyr_protocol::PairRequest{session.session_id, session.token, std::string(129, 'n')},
       pair_request_exceeds_limits()},
      {"session of 129 bytes", wyr_protocol::PairRequest{std::string(129, 's'), session.token, "P"},
       pair_request_exceeds_limits()},
      {"token of 256 bytes passes the limit, not the daemon",
       wyr_protocol::PairRequest{session.session_id, std::string(256, 'a'), "P"},
       kInvalidInvitation},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Duplex stream;
    auto flow = run(stream);
    send(stream, c.frame);
    EXPECT_EQ(finished(flow).error(), c.expected);
    EXPECT_FALSE(host_wrote_unread(stream));  // no answer before the refusal
  }
  // None of them used up the invitation.
  Duplex stream;
  auto flow = run(stream);
  EXPECT_EQ(present(stream, session)["state"], "pending");
}

TEST_F(PairStreamTest, NoWindowAtAllAndASilentDevice) {
  {
    Duplex stream;
    auto flow = run(stream);
    // The fields are well within the size limits, so the refusal comes from the missing window.
    send(stream, wyr_protocol::PairRequest{"s", "t", "Phone"});
    EXPECT_EQ(finished(flow).error(), invitation_not_active());
  }
  Duplex stream;
  auto flow = run(stream);
  // The device sends nothing, so the timeout has to come from clock_, which is moved in steps of
  // 500 ms over at most 9 s.
  ASSERT_TRUE(ready_while_advancing(flow, 9000ms, 500ms));
  EXPECT_EQ(flow.get().error(), stream_timed_out());
}

TEST_F(PairStreamTest, ASecondDeviceIsRefusedWhileTheFirstKeepsWaiting) {
  const auto session = open_window();
  Duplex first;
  auto first_flow = run(first);
  const auto pending = present(first, session);
  ASSERT_EQ(pending["state"], "pending");

  Duplex second;
  auto second_flow = run(second, kOtherDevice);
  send(second, wyr_protocol::PairRequest{session.session_id, session.token, "Tablet"});
  // The token is the right one, but the first device's pending request has already taken the
  // invitation.
  EXPECT_EQ(finished(second_flow).error(), kInvalidInvitation);

  // Ticks pass without a decision; the first stream still waits.
  for (int i = 0; i < 5; ++i) clock_.advance(200ms);
  // The five ticks add up to 1 s on clock_. The 300 ms are real time, which gives the flow a
  // chance to end wrongly before the test decides that it is still waiting.
  EXPECT_EQ(first_flow.wait_for(300ms), std::future_status::timeout);
  ASSERT_TRUE(await(daemon().approve_pairing(pending["request_id"], {"view"})));
  EXPECT_EQ(answer(first)["state"], "approved");
  EXPECT_TRUE(finished(first_flow));
  EXPECT_FALSE(daemon().authorize(kOtherDevice, {}));
}

TEST_F(PairStreamTest, ADeviceThatStopsReadingFailsTheAnswer) {
  const auto session = open_window();
  Duplex stream(64);  // too small for the first answer
  auto flow = run(stream);
  send(stream, wyr_protocol::PairRequest{session.session_id, session.token, "Phone"});
  // The request is stored before the answer is written: the clock moves only once that
  // write waits on it, however long the storing took.
  ASSERT_TRUE(clock_.wait_for_sleepers(clock_.now() + kWriteLimit)) << "no write is waiting";
  // Moving the clock earlier could spend the time before the write's limit had begun, and the flow
  // would then still be waiting when the steps run out.
  ASSERT_TRUE(ready_while_advancing(flow, 11000ms, 500ms));
  EXPECT_EQ(flow.get().error(), peer_not_receiving());
}

}  // namespace
}  // namespace agentd::network
