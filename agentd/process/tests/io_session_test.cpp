#include "agentd/process/io_session.hpp"

#include <signal.h>

#include <functional>
#include <map>

#include "agentd/process/errors.hpp"
#include "agentd/store/errors.hpp"
#include "process_fixture.hpp"
#include "quorvel/rt/timeout.hpp"

namespace agentd::process {
namespace {

using namespace testing;
using NextResult = types::Result<std::optional<OutputEvent>>;

wyr_protocol::IoResume resume(std::uint64_t out, std::uint64_t err, std::string lease = "old") {
  return wyr_protocol::IoResume{out, err, std::move(lease)};
}

class IoSessionTest : public ProcessTest {
 protected:
  types::Result<IoSession> attach(const types::ProcessInfo& info,
                                  std::optional<wyr_protocol::IoResume> from = std::nullopt,
                                  InputFraming framing = InputFraming::bytes,
                                  const char* device = kOwner) {
    return manager_->attach_options(device, info.process_id, info.generation, from, framing);
  }
  NextResult next(IoSession& session) { return block_on(session.next()); }
  // next() under a short limit: nullopt when nothing came.
  std::optional<NextResult> next_within(IoSession& session, std::chrono::milliseconds limit) {
    return block_on(quorvel::rt::with_timeout(quorvel::rt::steady_clock(), limit, session.next()));
  }
  // Every event up to the end of output.
  std::vector<OutputEvent> drain(IoSession& session) {
    std::vector<OutputEvent> events;
    for (;;) {
      auto event = next(session);
      EXPECT_TRUE(event) << (event ? "" : event.error().message);
      if (!event || !*event) return events;
      events.push_back(**event);
    }
  }
  types::Result<> write(IoSession& session, std::string bytes) {
    return block_on(session.write(std::move(bytes)));
  }
  types::Result<> write_record(IoSession& session, std::string bytes) {
    return block_on(session.write_record(std::move(bytes)));
  }
  void grant(const char* device, std::vector<std::string> permissions) {
    ASSERT_TRUE(store_->grant(device, "Other", permissions));
  }
};

// 5 MiB of standard output after a short standard error: the ring keeps only 4 MiB.
// The flood waits for a line, so the test can let the error be taken in first (the two
// pipes are drained by two tasks in no fixed order).
constexpr const char* kFloodThenExit =
    "printf err >&2; read go; head -c 5242880 /dev/zero | tr '\\0' a; exit 0";

TEST_F(IoSessionTest, OffsetReplayAfterEvictionStartsWithLossNoticesThenExactData) {
  auto info = start(agent(kFloodThenExit));
  {
    auto managed = *manager_->managed(info.process_id, info.generation);
    eventually(
        [&] {
          std::lock_guard lock(managed->output_mutex);
          return managed->output.stderr_total == 3u;
        },
        5000ms);
    auto starter = attach(info);
    ASSERT_TRUE(starter);
    ASSERT_TRUE(write(*starter, "go\n"));
  }
  wait_finished(info);
  auto managed = *manager_->managed(info.process_id, info.generation);
  std::uint64_t oldest_stdout;
  {
    std::lock_guard lock(managed->output_mutex);
    ASSERT_EQ(managed->output.stdout_total, 5242880u);
    ASSERT_EQ(managed->output.stderr_total, 3u);
    oldest_stdout = managed->output.chunks.front().offset;
  }
  ASSERT_GT(oldest_stdout, 0u);

  auto session = attach(info, resume(0, 0));
  ASSERT_TRUE(session) << session.error().message;
  auto events = drain(*session);
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[0], (OutputEvent{"stdout", std::to_string(oldest_stdout), "", true}));
  EXPECT_EQ(events[1], (OutputEvent{"stderr", "3", "", true}));  // nothing of it is retained
  std::uint64_t expected_offset = oldest_stdout;
  for (std::size_t i = 2; i < events.size(); ++i) {
    EXPECT_EQ(events[i].stream, "stdout");
    EXPECT_FALSE(events[i].gap);
    EXPECT_EQ(events[i].offset, std::to_string(expected_offset));
    expected_offset += events[i].data.size();
  }
  EXPECT_EQ(expected_offset, 5242880u);
}

TEST_F(IoSessionTest, SequenceModeAfterEvictionMarksOnlyTheFirstGap) {
  auto live = start(agent("printf err >&2; head -c 5242880 /dev/zero | tr '\\0' a; exec sleep 30"));
  auto managed = *manager_->managed(live.process_id, live.generation);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(managed->output_mutex);
    return managed->output.stdout_total == 5242880u;
  }));
  auto by_sequence = attach(live);
  ASSERT_TRUE(by_sequence);
  EXPECT_FALSE(by_sequence->offset_mode());
  auto first = next(*by_sequence);
  ASSERT_TRUE(first && *first);
  EXPECT_TRUE((*first)->gap);
  EXPECT_EQ((*first)->stream, "stdout");
  auto second = next(*by_sequence);
  ASSERT_TRUE(second && *second);
  EXPECT_FALSE((*second)->gap);
  EXPECT_EQ(std::stoull((*second)->offset), std::stoull((*first)->offset) + (*first)->data.size());
}

// Both streams interleave in the ring; a resume ahead on one stream must still deliver every
// remaining byte of the other, in order, from wherever its cursor stands.
TEST_F(IoSessionTest, AResumeDeliversTheRestOfEachStreamFromItsOwnCursor) {
  std::string script = "for i in $(seq 1 40); do printf o$i; printf e$i >&2; done; exit 0";
  std::string out_text, err_text;
  for (int i = 1; i <= 40; ++i) {
    out_text += "o" + std::to_string(i);
    err_text += "e" + std::to_string(i);
  }
  auto info = start(agent(script));
  wait_finished(info);
  struct Case {
    const char* name;
    std::uint64_t out;
    std::uint64_t err;
  };
  const std::vector<Case> cases = {
      {"from the start", 0, 0},
      {"standard output all read", out_text.size(), 0},
      {"standard error all read", 0, err_text.size()},
      {"inside both", 5, 7},
      {"both read", out_text.size(), err_text.size()},
  };
  std::string lease = "old";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = attach(info, resume(c.out, c.err, lease));
    ASSERT_TRUE(session) << session.error().message;
    lease = session->lease();
    std::map<std::string, std::string> received;
    std::map<std::string, std::uint64_t> at = {{"stdout", c.out}, {"stderr", c.err}};
    for (const auto& event : drain(*session)) {
      EXPECT_FALSE(event.gap);
      EXPECT_EQ(event.offset, std::to_string(at[event.stream]));
      at[event.stream] += event.data.size();
      received[event.stream] += event.data;
    }
    EXPECT_EQ(received["stdout"], out_text.substr(c.out));
    EXPECT_EQ(received["stderr"], err_text.substr(c.err));
  }
}

TEST_F(IoSessionTest, ResumeChecksItsLeaseTextAndOffsets) {
  auto info = start(agent("printf 'hello world\\n'; printf oops >&2; exit 0"));
  wait_finished(info);
  struct Case {
    wyr_protocol::IoResume from;
    std::optional<types::TesselError> error;
  } cases[] = {
      {resume(12, 4), std::nullopt},  // exactly at both ends
      {resume(13, 4), errors::checkpoint_ahead()},
      {resume(12, 5), errors::checkpoint_ahead()},
      {resume(0, 0, ""), errors::prior_lease_required()},
      {resume(0, 0, std::string(129, 'l')), errors::prior_lease_required()},
      {resume(12, 4, std::string(128, 'l')), std::nullopt},
  };
  for (const auto& c : cases) {
    auto session = attach(info, c.from);
    if (c.error) {
      ASSERT_FALSE(session) << c.from.stdout_offset;
      EXPECT_EQ(session.error(), *c.error);
    } else {
      ASSERT_TRUE(session) << session.error().message;
      EXPECT_EQ(next(*session), NextResult(std::nullopt));
    }
  }
  // Inside a retained chunk: only the rest of it, at the offset of its first byte.
  auto middle = attach(info, resume(6, 4));
  ASSERT_TRUE(middle);
  EXPECT_EQ(drain(*middle), (std::vector<OutputEvent>{{"stdout", "6", "world\n", false}}));
  // Without a resume a finished process cannot be attached.
  EXPECT_EQ(attach(info).error(), errors::process_not_running());
}

TEST_F(IoSessionTest, OneLeaseHolderAtATimeAndATakeoverRevokesTheOldSession) {
  auto info = start(agent("exec cat"));
  auto first = attach(info);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->lease().size(), 36u);
  EXPECT_EQ(attach(info).error(), errors::another_writer());
  EXPECT_EQ(attach(info, resume(0, 0, "not-the-lease")).error(), errors::another_writer());

  auto second = attach(info, resume(0, 0, first->lease()));
  ASSERT_TRUE(second);
  EXPECT_EQ(next(*first).error(), errors::lease_revoked());
  EXPECT_EQ(write(*first, "x").error(), errors::lease_revoked());
  {
    IoSession gone = std::move(*first);  // dropping the old session leaves the new lease
  }
  EXPECT_TRUE(second->check_lease());
  EXPECT_TRUE(write(*second, "hi\n"));
  EXPECT_EQ(next(*second), NextResult(OutputEvent{"stdout", "0", "hi\n", false}));
}

TEST_F(IoSessionTest, AttachRefusesOtherDevicesAndDevicesWithoutBothPermissions) {
  grant("device-viewer", {"view", "session"});
  grant("device-two", {"approval", "session", "task", "view"});
  auto info = start(agent("exec cat"));
  EXPECT_EQ(attach(info, std::nullopt, InputFraming::bytes, "device-viewer").error().code,
            "unauthorized");
  EXPECT_EQ(attach(info, std::nullopt, InputFraming::bytes, "device-two").error(),
            errors::belongs_to_another_device());
  EXPECT_EQ(
      manager_->attach_options(kOwner, info.process_id, "stale", std::nullopt, InputFraming::bytes)
          .error(),
      errors::generation_stale());
}

TEST_F(IoSessionTest, RevocationWakesAPendingReaderWithTheLeaseText) {
  auto info = start(agent("exec cat"));
  auto session = attach(info);
  ASSERT_TRUE(session);
  auto pending = asio::co_spawn(runtime_.executor(), session->next(), asio::use_future);
  EXPECT_EQ(pending.wait_for(200ms), std::future_status::timeout);
  ASSERT_TRUE(store_->revoke(kOwner));
  manager_->notify_revocation();
  ASSERT_EQ(pending.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(pending.get().error(), errors::lease_revoked());
  EXPECT_EQ(write(*session, "x").error(), errors::lease_revoked());
}

// The checks of every chunk are answered from a cache; a revocation or a narrower grant
// must still stop the very next chunk, before the manager has even been told.
TEST_F(IoSessionTest, APermissionChangeStopsTheNextChunkWithoutARevocationNotice) {
  struct Case {
    const char* name;
    std::function<void()> change;
    types::TesselError error;
  };
  const std::vector<Case> cases = {
      {"revoked", [&] { ASSERT_TRUE(store_->revoke(kOwner)); },
       store::errors::device_not_authorized()},
      {"granted without task",
       [&] {
         grant(kOwner, {"approval", "session", "view"});
       },
       store::errors::permission_missing()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    grant(kOwner, {"approval", "session", "task", "view"});
    auto info = start(agent("exec cat"));
    auto session = attach(info);
    ASSERT_TRUE(session);
    for (const char* line : {"one\n", "two\n"}) {
      ASSERT_TRUE(write(*session, line));
      auto event = next(*session);
      ASSERT_TRUE(event && *event);
      EXPECT_EQ((*event)->data, line);
    }
    c.change();
    EXPECT_EQ(next(*session).error(), c.error);
    EXPECT_EQ(write(*session, "four\n").error(), c.error);
    ASSERT_TRUE(stop(info));
  }
}

TEST_F(IoSessionTest, AnAbandonedReadLosesAndRepeatsNothing) {
  auto info = start(agent("exec cat"));
  auto session = attach(info, std::nullopt, InputFraming::records);
  ASSERT_TRUE(session);
  EXPECT_TRUE(session->offset_mode());
  std::uint64_t offset = 0;
  for (const char* line : {"one\n", "two\n", "three\n"}) {
    EXPECT_EQ(next_within(*session, 50ms), std::nullopt);  // abandoned while waiting
    ASSERT_TRUE(write_record(*session, line));
    auto event = next(*session);
    ASSERT_TRUE(event && *event);
    EXPECT_EQ(**event, (OutputEvent{"stdout", std::to_string(offset), line, false}));
    offset += std::string_view(line).size();
  }
}

TEST_F(IoSessionTest, InputLimitsAtAndOneByteOver) {
  auto info = start(agent("exec cat > /dev/null"));
  auto session = attach(info);
  ASSERT_TRUE(session);
  EXPECT_TRUE(write(*session, std::string(kMaxInputWrite, 'w')));
  EXPECT_EQ(write(*session, std::string(kMaxInputWrite + 1, 'w')).error(),
            errors::input_too_large());
  EXPECT_TRUE(write_record(*session, std::string(kMaxInputRecord - 1, 'r') + "\n"));
  EXPECT_EQ(write_record(*session, std::string(kMaxInputRecord, 'r') + "\n").error(),
            errors::input_too_large());
  EXPECT_EQ(write_record(*session, std::string(kMaxInputRecord, 'r')).error(),
            errors::record_incomplete());
  EXPECT_EQ(write_record(*session, "").error(), errors::record_incomplete());
}

TEST_F(IoSessionTest, AnAgentThatNeverReadsGivesOutcomeUnknownThenAClosedQueue) {
  auto info = start(agent("exec sleep 30"));
  auto session = attach(info);
  ASSERT_TRUE(session);
  // The pipe takes 64 KiB; the next write can never be taken up.
  EXPECT_TRUE(write(*session, std::string(kMaxInputWrite, 'w')));
  auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(write(*session, std::string(kMaxInputWrite, 'w')).error(),
            errors::input_not_acknowledged());
  EXPECT_GE(std::chrono::steady_clock::now() - began, 4900ms);
  EXPECT_EQ(write(*session, "x").error(), errors::input_queue_full());
  EXPECT_EQ(manager_->get(info.process_id, info.generation)->state, "running");
}

// A stray outside the agent's group holds its standard input, so the write in flight
// can never finish. The agent's end aborts it at once: a grace for it would come on top
// of the SIGTERM grace and the two drain graces, past the stop's 7 seconds. (The agent
// ignores SIGTERM, which gives the writer its 2 seconds to take the write up.)
TEST_F(IoSessionTest, AnAgentsEndAbortsTheInputWriteInFlight) {
  const std::string stray_file = file("stray").string();
  auto info = start(agent("trap '' TERM; exec 3<&0; setsid sh -c 'echo $$ > " + stray_file +
                          "; exec sleep 30 <&3 >/dev/null 2>&1' & exec 3<&-; "
                          "while :; do sleep 0.1; done"));
  auto stray = wait_for_pid_file(file("stray"));
  ASSERT_TRUE(stray);
  auto session = attach(info);
  ASSERT_TRUE(session);
  ASSERT_TRUE(write(*session, std::string(kMaxInputWrite, 'w')));  // fills the pipe
  auto in_flight = asio::co_spawn(
      runtime_.executor(), session->write(std::string(kMaxInputWrite, 'w')), asio::use_future);
  // Stop only once the writer holds the second write: a stop before that would refuse
  // or drop it instead of aborting it.
  ASSERT_TRUE(eventually([&] { return session->input_writes_taken_ForTest() == 2; }));
  auto began = std::chrono::steady_clock::now();
  auto stopped = stop(info);
  auto took = std::chrono::steady_clock::now() - began;
  kill(*stray, SIGKILL);
  ASSERT_TRUE(stopped) << stopped.error().message;
  EXPECT_EQ(stopped->state, "exited");
  // The SIGTERM grace and nothing after it (a grace for the writer would add 2 seconds).
  EXPECT_LT(took, kStopGrace + kDrainGrace);
  EXPECT_EQ(in_flight.get().error(), errors::input_not_acknowledged());
}

TEST_F(IoSessionTest, WritesToAFinishedProcessAreRefused) {
  auto info = start(agent("read line; exit 0"));
  auto session = attach(info);
  ASSERT_TRUE(session);
  ASSERT_TRUE(write(*session, "go\n"));
  wait_finished(info);
  EXPECT_EQ(write(*session, "late\n").error(), errors::process_exited());
  EXPECT_EQ(next(*session), NextResult(std::nullopt));
}

// The agent takes the line and exits at once: its end races the write's answer, which
// must still be a success (the bytes arrived).
TEST_F(IoSessionTest, AWriteTheAgentReadBeforeExitingIsAcknowledged) {
  for (int round = 0; round < 10; ++round) {
    auto info = start(agent("read line; exit 0"));
    auto session = attach(info);
    ASSERT_TRUE(session);
    auto written = write(*session, "go\n");
    EXPECT_TRUE(written) << "round " << round << ": " << written.error().message;
    EXPECT_EQ(wait_finished(info).exit_code, std::optional<std::int32_t>(0));
  }
}

}  // namespace
}  // namespace agentd::process
