// A writer killed in the middle of a ledger transaction must leave a sound file whose
// open reservations read "unknown" at the next open.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "agentd/store/errors.hpp"
#include "agentd/store/fingerprint.hpp"
#include "store_fixture.hpp"

namespace agentd::store {
namespace {

using test_support::FailsWith;
using test_support::IsNone;
using test_support::RawDb;

class LedgerCrashTest : public test_support::StoreTest {
 protected:
  // Runs `body` in a child that reports progress as one byte per step on a pipe. The
  // child ends itself after 30 seconds should this process fail to kill it.
  template <class Body>
  pid_t start_child(Body body, int& progress) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) std::abort();
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(pipe_fds[0]);
      ::alarm(30);
      body(pipe_fds[1]);
      ::_exit(0);
    }
    ::close(pipe_fds[1]);
    progress = pipe_fds[0];
    return child;
  }

  static void kill_child(pid_t child) {
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  }

  void expect_sound_file() {
    RawDb raw(file());
    EXPECT_EQ(raw.value("PRAGMA integrity_check"), "ok");
  }
};

const std::string fingerprint = start_fingerprint("codex", "/work");

TEST_F(LedgerCrashTest, AWriterKilledInsideAnOpenTransactionLosesOnlyThatTransaction) {
  int progress = -1;
  const pid_t child = start_child(
      [&](int report) {
        auto store = Store::open(file(), clock_);
        if (!store || !(*store)->reserve("dev", "committed", fingerprint)) ::_exit(2);
        // Stand in for a reservation caught between its insert and its commit; enough
        // rows that SQLite writes pages to the log before the commit.
        RawDb raw(file());
        raw.exec("PRAGMA cache_size=16");  // spill the uncommitted pages into the log
        raw.exec("BEGIN IMMEDIATE");
        raw.exec(
            "INSERT INTO operations(peer,id,fingerprint,state,created_at) VALUES('dev','open','{}',"
            "'reserved','t');"
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<5000) "
            "INSERT INTO operations(peer,id,fingerprint,state,created_at) "
            "SELECT 'filler', 'op-' || i, printf('%.200c', 'x'), 'reserved', 't' FROM n");
        if (::write(report, "x", 1) != 1) ::_exit(3);
        ::pause();
      },
      progress);
  char byte = 0;
  ASSERT_EQ(::read(progress, &byte, 1), 1);
  kill_child(child);
  ::close(progress);

  expect_sound_file();
  auto store = open();
  ASSERT_TRUE(store);
  expect_sound_file();
  RawDb raw(file());
  EXPECT_THAT(raw.rows("SELECT id,state FROM operations"),
              ::testing::ElementsAre(::testing::ElementsAre("committed", "unknown")));
  EXPECT_THAT(store->existing_operation("dev", "committed", fingerprint),
              FailsWith(errors::outcome_unknown_on_lookup()));
  EXPECT_THAT(store->existing_operation("dev", "open", "{}"), IsNone());
}

TEST_F(LedgerCrashTest, WritersKilledWhileReservingInALoopLeaveEveryReservationUnknown) {
  int reported = 0;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    int progress = -1;
    const pid_t child = start_child(
        [&](int report) {
          auto store = Store::open(file(), clock_);
          if (!store) ::_exit(2);
          for (int i = 0;; ++i) {
            const auto id = "round-" + std::to_string(round) + "-op-" + std::to_string(i);
            if (!(*store)->reserve("dev", id, fingerprint)) ::_exit(3);
            if (::write(report, "x", 1) != 1) ::_exit(4);
          }
        },
        progress);
    // Let it commit a few dozen reservations, then kill it at whatever point it is in.
    char bytes[64];
    int seen = 0;
    while (seen < 40) {
      const auto got = ::read(progress, bytes, sizeof bytes);
      ASSERT_GT(got, 0);
      seen += static_cast<int>(got);
    }
    ::usleep(1000 * (round + 1));
    kill_child(child);
    for (ssize_t got; (got = ::read(progress, bytes, sizeof bytes)) > 0;)
      seen += static_cast<int>(got);
    ::close(progress);
    reported += seen;

    expect_sound_file();
    auto store = open();
    ASSERT_TRUE(store);
    RawDb raw(file());
    EXPECT_EQ(raw.value("SELECT count(*) FROM operations WHERE state<>'unknown'"), "0");
    // Every reservation the child saw committed survived; at most one more was committed
    // before its report.
    const int rows = std::stoi(raw.value("SELECT count(*) FROM operations"));
    EXPECT_GE(rows, reported);
    EXPECT_LE(rows, reported + round + 1);
    EXPECT_THAT(store->reserve("dev", "round-" + std::to_string(round) + "-op-0", fingerprint),
                FailsWith(errors::outcome_unknown_on_reserve()));
  }
  expect_sound_file();
}

}  // namespace
}  // namespace agentd::store
