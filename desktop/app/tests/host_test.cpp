// The host inside the real application under Xvfb, in a private D-Bus session with an
// unlocked throw-away keyring: the daemon in the application data folder, the panel's
// commands through the page bridge, and a clean exit.
#include <gtest/gtest.h>

#include "support/gui_session.hpp"

namespace agent_tessel_desktop_lib::testing {
namespace {

using quorvel::sys::testing::eventually;
using namespace std::chrono_literals;

class Host : public ::testing::Test {
 protected:
  // The snapshot once the peer service is ready (the start takes a while under load).
  Json ready_snapshot(Quorvel& app) {
    Json reply;
    const bool ready = eventually(
        [&] {
          reply = app.invoke("get_snapshot");
          return reply.value("ok", false) &&
                 reply["value"]["status"]["network"]["state"] == "ready";
        },
        60s);
    EXPECT_TRUE(ready) << reply << quorvel::sys::testing::read_file(app.output());
    return ready ? reply["value"] : Json();
  }

  quorvel::sys::testing::TempFolder home_;
  XServer x_{1280, 1024};
  SessionBus bus_;
};

TEST_F(Host, AnswersTheSnapshotThroughThePageFromTheDataFolderAndExitsCleanly) {
  Quorvel app(x_, &bus_, home_.path(), with_arguments({"--background"}));
  ASSERT_TRUE(app.wait_loaded());
  const auto snapshot = ready_snapshot(app);
  ASSERT_TRUE(snapshot.is_object());
  EXPECT_EQ(snapshot["status"]["running"], true);
  EXPECT_EQ(snapshot["status"]["network"]["endpoint_id"].get<std::string>().size(), 64u);
  EXPECT_EQ(snapshot["pairing"]["state"], "idle");
  EXPECT_EQ(snapshot["settings"]["device_name"], "Quorvel");
  EXPECT_TRUE(std::filesystem::exists(home_.path() / "data/dev.agent-tessel.desktop/host.sqlite3"));
  // Every daemon-backed command is served, not only the snapshot.
  EXPECT_EQ(unordered(app.invoke("update_settings", {{"settings", {{"device_name", "桌面"}}}})),
            unordered(Json::parse(R"({"ok":true,"value":null})")));
  EXPECT_EQ(app.invoke("get_snapshot")["value"]["settings"]["device_name"], "桌面");

  app.request({{"op", "allow_exit"}});
  app.request({{"op", "exit"}, {"code", 0}});
  EXPECT_EQ(app.process().wait_for(20s), 0) << quorvel::sys::testing::read_file(app.output());
  EXPECT_NE(quorvel::sys::testing::read_file(app.output()).find("Embedded host initialized"),
            std::string::npos);
}

// Without a keyring of the session's own, the first lookup activates a locked one whose
// unlock prompt nobody answers: the identity load never returns, yet the exit completes.
TEST(HostWithoutKeyring, ExitsAlthoughTheIdentityLoadIsStuckInTheSecretStore) {
  quorvel::sys::testing::TempFolder home;
  XServer x(1280, 1024);
  SessionBus bus(Keyring::none);
  Quorvel app(x, &bus, home.path(), with_arguments({"--background"}));
  ASSERT_TRUE(app.wait_loaded());
  app.request({{"op", "allow_exit"}});
  app.request({{"op", "exit"}, {"code", 0}});
  EXPECT_EQ(app.process().wait_for(20s), 0) << quorvel::sys::testing::read_file(app.output());
}

}  // namespace
}  // namespace agent_tessel_desktop_lib::testing
