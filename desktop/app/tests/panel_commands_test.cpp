// The application's own command table through the real window: every one of the sixteen
// panel commands posted to the page's message handler answers as the command does, and the
// page's Escape key hides the panel through "hide_panel".
#include <gtest/gtest.h>

#include <iostream>

#include "support/devices.hpp"
#include "support/gui_session.hpp"
#include "support/panel_driver.hpp"

namespace agent_tessel_desktop_lib::testing {
namespace {

using quorvel::sys::testing::eventually;
using quorvel::sys::testing::read_file;
using namespace std::chrono_literals;

// The envelope of a refused command. Both sides of a comparison go through unordered(), so the
// order of the keys here does not matter.
Json error_of(const std::string& code, const std::string& message) {
  return {{"ok", false}, {"error", {{"code", code}, {"message", message}}}};
}
// The envelope of a command that succeeded. With nullptr the "value" key is still there, holding
// null, so a reply without that key does not compare equal.
Json value_of(const Json& value) {
  return {{"ok", true}, {"value", value}};
}

// Each test holds its application as a local, so the process object is gone before the folder, X
// server and bus that it was given. TearDown runs after those locals are destroyed, which is why
// the output's path is kept here.
class PanelCommands : public ::testing::Test {
 protected:
  // Starts the application and waits for the page and the host. The checks are EXPECT because
  // ASSERT needs a function returning void: a failed start is recorded and the test goes on with
  // the returned object.
  std::unique_ptr<Quorvel> launch(std::vector<std::string> arguments) {
    LaunchOptions options = with_arguments(std::move(arguments));
    options.environment =
        with_fake_codex(home_.path() / "bin", "echo ready\nwhile read line; do :; done\n");
    // Must follow the assignment above, which replaces the whole map. /bin/true exits with 0 at
    // once and opens nothing on the test's screen.
    options.environment["QUORVEL_TEST_FOLDER_OPENER"] = "/bin/true";
    auto app = std::make_unique<Quorvel>(x_, &bus_, home_.path(), options);
    // Kept before the checks below, so that TearDown can print the output of a start that failed.
    output_ = app->output();
    EXPECT_TRUE(app->wait_loaded());
    EXPECT_TRUE(wait_for_ready_host(*app, 60s).ready);
    return app;
  }
  void TearDown() override {
    if (HasFailure() && !output_.empty()) {
      std::cerr << "the application's output:\n" << read_file(output_);
    }
  }

  quorvel::sys::testing::TempFolder home_;
  XServer x_{1280, 1024};
  SessionBus bus_;
  std::filesystem::path output_;
};

// Ten commands go through the table; the other six follow one by one, since their replies vary or
// their effect has to be looked up. request_exit comes last because its confirmed form ends the
// process.
TEST_F(PanelCommands, EachOfTheSixteenAnswersThroughTheRealWindow) {
  auto app = launch({"--background"});
  // Installed before any command runs, so that the count of "confirm-exit" events further down
  // misses none.
  app->eval(std::string(recording_listener) + "return true;");
  const Json relay_defaults = {{"enabled", false},
                               {"relay_url", "https://relay.quorvel.invalid"},
                               {"has_access_key", false}};
  // A saved URL is kept in its canonical form.
  Json relay_saved = relay_defaults;
  relay_saved["relay_url"] = "https://relay.quorvel.invalid/";
  // Read back, the settings say what the endpoint does with the relay.
  Json relay_read = relay_defaults;
  // Only the reading command's reply has this key; the saving command's reply is expected without
  // it.
  relay_read["relay_state"] = {
      {"state", "default"}, {"reason", nullptr}, {"keyring_item", nullptr}};
  const auto conflict = error_of("conflict", "The pairing request is no longer pending.");

  // The commands with a fixed answer, in the table's order.
  struct Case {
    const char* command;
    Json args;
    Json reply;
  };
  // The order matters: get_network_settings expects the default URL without the final slash, so it
  // has to run before update_network_settings saves one that comes back with it. The two pairing
  // answers rely on no pairing having been started yet.
  const Case fixed[] = {
      {"update_settings", {{"settings", {{"device_name", "书房的电脑"}}}}, value_of(nullptr)},
      {"revoke_device",
       {{"deviceId", "never-paired"}},
       error_of("not_found", "Device is not paired.")},
      {"open_logs", Json::object(), value_of(nullptr)},
      {"get_autostart", Json::object(), value_of({{"enabled", false}})},
      {"set_autostart", {{"enabled", false}}, value_of({{"enabled", false}})},
      {"retry_daemon", Json::object(), value_of(nullptr)},
      {"approve_pairing", {{"requestId", "none"}, {"permissions", {"view"}}}, conflict},
      {"reject_pairing", {{"requestId", "none"}}, conflict},
      {"get_network_settings", Json::object(), value_of(relay_read)},
      {"update_network_settings",
       {{"settings", {{"enabled", false}, {"relay_url", "https://relay.quorvel.invalid"}}}},
       value_of(relay_saved)},
  };
  for (const auto& c : fixed) {
    EXPECT_EQ(unordered(app->invoke(c.command, c.args)), unordered(c.reply)) << c.command;
  }

  const auto snapshot = app->invoke("get_snapshot");
  EXPECT_EQ(snapshot["ok"], true) << snapshot;
  // The name set by the table's first row, which itself only answered null.
  EXPECT_EQ(snapshot["value"]["settings"]["device_name"], "书房的电脑");
  EXPECT_EQ(snapshot["value"]["status"]["running"], true);

  const auto agents = app->invoke("refresh_agents");
  ASSERT_TRUE(agents["value"].is_array()) << agents;
  EXPECT_TRUE(std::ranges::any_of(agents["value"], [](const Json& a) {
    return a["id"] == "codex" && a["validation"] == "verified";
  })) << agents;

  const auto invitation = app->invoke("start_pairing");
  ASSERT_EQ(invitation["ok"], true) << invitation;
  EXPECT_TRUE(invitation["value"]["qr_payload"].is_string());
  // A null sessionId still ends the invitation just started; the state is polled because the reply
  // does not carry it.
  EXPECT_EQ(unordered(app->invoke("cancel_pairing", {{"sessionId", nullptr}})),
            unordered(value_of(nullptr)));
  EXPECT_TRUE(eventually(
      [&] { return app->invoke("get_snapshot")["value"]["pairing"]["state"] == "cancelled"; }));

  // The application started with --background, so the panel is shown first; otherwise hide_panel
  // would have nothing to change.
  app->request({{"op", "show"}});
  ASSERT_TRUE(eventually([&] { return app->window()["visible"] == true; }));
  EXPECT_EQ(unordered(app->invoke("hide_panel")), unordered(value_of(nullptr)));
  // Read once, without polling: the panel has to be hidden by the time the command has answered.
  EXPECT_EQ(app->window()["visible"], false);
  // Hiding a hidden panel answers the same.
  EXPECT_EQ(unordered(app->invoke("hide_panel")), unordered(value_of(nullptr)));

  // Unconfirmed, the command answers null and the process stays. The page gets exactly one
  // "confirm-exit", and the panel hidden just above is visible again.
  EXPECT_EQ(unordered(app->invoke("request_exit", {{"confirmed", false}})),
            unordered(value_of(nullptr)));
  EXPECT_TRUE(eventually([&] { return recorded_events(*app, "confirm-exit").size() == 1; }));
  EXPECT_EQ(app->window()["visible"], true);
  EXPECT_TRUE(app->process().running());

  // The confirmed exit: the process may end before its answer comes back.
  app->eval(
      "setTimeout(() => window.webkit.messageHandlers.quorvel.postMessage(JSON.stringify("
      "{op: 'invoke', cmd: 'request_exit', args: {confirmed: true}})), 50); return true;");
  // The 50 ms timer lets the script return its own answer before the message that ends the process
  // is posted.
  EXPECT_EQ(app->process().wait_for(30s), 0);
}

TEST_F(PanelCommands, EscapeInThePanelHidesItWithNoErrorShown) {
  auto app = launch({});
  ASSERT_TRUE(eventually([&] { return app->window()["visible"] == true; }));
  ASSERT_TRUE(eventually(
      [&] { return app->eval("return document.querySelector('.status-text') !== null;") == true; },
      45s));
  // The keyboard goes where the pointer clicked: the panel's title.
  ASSERT_TRUE(click(*app, x_, "document.querySelector('h1')"));
  // A real key press sent to the test's own X server; without this DISPLAY, xdotool would look for
  // the one in the surrounding environment.
  Process key({"xdotool", "key", "Escape"}, environment_with({{"DISPLAY", x_.display()}}));
  ASSERT_EQ(key.wait_for(20s), 0);
  EXPECT_TRUE(eventually([&] { return app->window()["visible"] == false; }, 10s)) << app->window();
  // A command missing from the table is rejected with "command ... not found", so that text on the
  // page would mean Escape posted an unknown name.
  EXPECT_EQ(app->eval("return document.body.innerText.includes('not found');"), false);
}

}  // namespace
}  // namespace agent_tessel_desktop_lib::testing
