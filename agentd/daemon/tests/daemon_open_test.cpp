/*
 * Exercises opening a data folder and the small state around it: file modes, a lost store against
 * a first run, a second opener, the fresh status, and the events of network and settings changes.
 * Tests about opening hold the returned daemon themselves, so its lifetime decides when the folder
 * is free again. The others use the fixture's daemon(), which opens on first use and is shut down
 * in TearDown.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "agentd/store/store.hpp"
#include "daemon_fixture.hpp"
#include "quorvel/log/capture.hpp"

namespace agentd {
namespace {

using testing::DaemonTest;

// Drops the file type and keeps the permission, setuid, setgid and sticky bits, so a stray special
// bit also fails a comparison with 0700 or 0600.
unsigned mode_of(const std::filesystem::path& path) {
  struct stat status;
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

const types::TesselError kConflict =
    types::TesselError::create("conflict", "Another Quorvel host is using this data directory.");

TEST_F(DaemonTest, OpenCreatesMissingParentsWithPrivateModes) {
  const auto nested = folder_ / "a" / "b" / "data";
  auto opened =
      Daemon::open_inner(nested, {}, AgentSpecs::as_given, {runtime_->executor(), &clock_});
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(mode_of(nested), 0700u);
  EXPECT_EQ(mode_of(nested / "host.lock"), 0600u);
  EXPECT_EQ(mode_of(nested / "host.sqlite3"), 0600u);
  // The store's write-ahead log and its index are written while the host runs.
  EXPECT_EQ(mode_of(nested / "host.sqlite3-wal"), 0600u);
  EXPECT_EQ(mode_of(nested / "host.sqlite3-shm"), 0600u);
}

TEST_F(DaemonTest, OpenMakesTheStoreFilesOfAnEarlierHostPrivate) {
  const auto data = folder_ / "data";
  std::filesystem::create_directories(data);
  for (const char* name : {"host.sqlite3", "host.sqlite3-wal", "host.sqlite3-shm"}) {
    const auto file = data / name;
    // The temporary stream creates an empty file and closes it at once. The explicit chmod matters
    // because a strict umask could already have made the file private, and the test would then
    // prove nothing.
    std::ofstream{file};
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  }
  auto opened = Daemon::open_inner(data, {}, AgentSpecs::as_given, {runtime_->executor(), &clock_});
  ASSERT_TRUE(opened) << opened.error().message;
  for (const char* name : {"host.sqlite3", "host.sqlite3-wal", "host.sqlite3-shm"}) {
    EXPECT_EQ(mode_of(data / name), 0600u) << name;
  }
}

// A store emptied (or removed) while the host's identity stayed in the keychain is a store
// that lost what earlier runs wrote, not a first run: it is logged, and the host goes on
// with the new store.
TEST_F(DaemonTest, AStoreThatLostItsContentsIsToldApartFromAFirstRun) {
  using identity::IdentityOrigin;
  const auto database = data_folder() / "host.sqlite3";
  // The identity origin is passed in by the test, not read from a keychain. The second and fourth
  // cases do the same damage to the file, yet found gives lost and created gives first_run: the
  // identity alone separates them.
  const struct Case {
    const char* name;
    void (*between)(const std::filesystem::path& database);  // after the first run
    IdentityOrigin identity;
    StoreContinuity expected;
  } cases[] = {
      {"kept", [](const std::filesystem::path&) {}, IdentityOrigin::found, StoreContinuity::kept},
      {"emptied", [](const std::filesystem::path& file) { std::filesystem::resize_file(file, 0); },
       IdentityOrigin::found, StoreContinuity::lost},
      {"removed",
       [](const std::filesystem::path& file) {
         for (const char* suffix : {"", "-wal", "-shm"}) {
           std::filesystem::remove(file.string() + suffix);
         }
       },
       IdentityOrigin::found, StoreContinuity::lost},
      {"emptied along with the keychain",
       [](const std::filesystem::path& file) { std::filesystem::resize_file(file, 0); },
       IdentityOrigin::created, StoreContinuity::first_run},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(data_folder());
    {
      // This scope ends the first daemon before the files are changed; while it lived, the second
      // open would be refused as a conflict.
      auto first = open();
      ASSERT_TRUE(first) << c.name;
      EXPECT_EQ((*first)->check_store_continuity(IdentityOrigin::created),
                StoreContinuity::first_run)
          << c.name;
      ASSERT_TRUE((*first)->store().grant("phone", "Phone", std::vector<std::string>{"view"}));
    }
    c.between(database);
    // Capturing starts before the reopen, so anything open() logs under this logger counts too: a
    // lost store must give exactly one message, the other cases none.
    quorvel::log::Capture capture;
    auto again = open();
    ASSERT_TRUE(again) << c.name << ": " << again.error().message;
    EXPECT_EQ((*again)->check_store_continuity(c.identity), c.expected) << c.name;
    const auto logged = capture.messages("agentd::daemon");
    if (c.expected == StoreContinuity::lost) {
      ASSERT_EQ(logged.size(), 1u) << c.name;
      EXPECT_NE(logged[0].find(data_folder().string()), std::string::npos) << logged[0];
      EXPECT_NE(logged[0].find("devices must pair again"), std::string::npos) << logged[0];
    } else {
      EXPECT_TRUE(logged.empty()) << c.name;
    }
  }
}

TEST_F(DaemonTest, SecondOpenInTheSameProcessConflictsUntilTheFirstIsReleased) {
  auto first = open();
  ASSERT_TRUE(first);
  auto second = open();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), kConflict);
  // The failed second open holds no daemon, so this drops the last owner. That alone frees the
  // folder, without a call to shutdown().
  first->reset();
  EXPECT_TRUE(open());
}

TEST_F(DaemonTest, SecondOpenFromAnotherProcessConflicts) {
  auto first = open();
  ASSERT_TRUE(first);
  // The child only opens and reports; it never touches the parent's runtime.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The runtime is left empty because this open is expected to be refused. The child reports
    // through its exit status, and _exit keeps it from running the parent's exit handlers and the
    // rest of the tests.
    auto opened = Daemon::open_inner(data_folder(), {}, AgentSpecs::as_given, {});
    ::_exit(!opened && opened.error() == kConflict ? 0 : 1);
  }
  const int status = quorvel::sys::testing::wait_child_within(child, "the second opener's exit");
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(DaemonTest, FreshDaemonState) {
  auto& d = daemon();
  // Opening emits nothing, so the first event a subscriber sees carries revision 1, as the next
  // test relies on.
  EXPECT_EQ(d.hub().revision(), 0u);
  const auto status = d.status_unlocked();
  EXPECT_TRUE(status.running);
  EXPECT_EQ(status.network, (types::NetworkInfo{"starting", std::nullopt, std::nullopt}));
  EXPECT_EQ(status.connected_devices, 0u);
  // The manual clock has not moved since the daemon started, so the uptime is exactly 0.
  EXPECT_EQ(status.uptime_secs, 0u);
  EXPECT_EQ(await(d.pairing_state()).state, "idle");
}

TEST_F(DaemonTest, NetworkSetterAlwaysEmits) {
  auto& d = daemon();
  auto receiver = d.subscribe();
  d.set_network("stopped", std::nullopt, std::nullopt);
  // The same values again still emit and raise the revision; the setter does not compare with the
  // current state.
  d.set_network("stopped", std::nullopt, std::nullopt);
  auto first = receiver.try_receive();
  auto second = receiver.try_receive();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->event.revision, "1");
  EXPECT_EQ(second->event.revision, "2");
  EXPECT_EQ(quorvel::json::dump_compact(second->event.payload),
            R"({"state":"stopped","endpoint_id":null,"detail":null})");
}

TEST_F(DaemonTest, SettingsUpdateValidatesSavesAndAnnounces) {
  auto& d = daemon();
  auto receiver = d.subscribe();
  EXPECT_EQ(d.update_settings({"   "}).error().message,
            "Name must contain 1 to 80 printable characters.");
  ASSERT_TRUE(d.update_settings({"  Studio Mac  "}));
  // Blank names are refused, but an accepted name keeps its surrounding spaces. The single event
  // below also shows that the refused update announced nothing.
  EXPECT_EQ(d.settings()->device_name, "  Studio Mac  ");
  EXPECT_EQ(testing::event_names(receiver), std::vector<std::string>{"settings-changed"});
}

}  // namespace
}  // namespace agentd
