// The commands as the page reaches them: message texts through the bridge's dispatcher.

#include "agent_tessel_desktop_lib/commands/register.hpp"

#include "agent_tessel_desktop_lib/bridge/panel_commands.hpp"
#include "commands_fixture.hpp"

namespace agent_tessel_desktop_lib::commands {
namespace {

// A stand-in user-interface thread.
class UiLoop {
 public:
  // Members are initialized in the order of their declaration: the context, then the work guard,
  // then the thread. The guard must exist before run() starts, since run() returns at once when it
  // has no work.
  UiLoop() : work_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  // The guard goes first, which lets run() return once the posted work is done. Joining before
  // that would wait for ever.
  ~UiLoop() {
    work_.reset();
    thread_.join();
  }
  // The poster keeps a pointer to this loop, so whatever holds it must be gone before the loop is
  // destroyed.
  bridge::Dispatcher::UiPoster poster() {
    return [this](std::move_only_function<void()> work) {
      // The work is move-only, so it is kept behind a shared pointer, which leaves the posted
      // handler copyable.
      asio::post(io_, [work = std::make_shared<std::move_only_function<void()>>(std::move(work))] {
        (*work)();
      });
    };
  }
  // Calls the dispatcher on the loop's thread, as the page's messages would arrive, and blocks the
  // calling thread until the reply comes. Calling it from the loop's own thread would wait for
  // work that thread can no longer do.
  std::string dispatch(bridge::Dispatcher& dispatcher, std::string text,
                       std::string window = "main") {
    // Shared with the reply callback, which may run on another thread and so must not depend on
    // this frame's locals.
    auto promise = std::make_shared<std::promise<std::string>>();
    auto future = promise->get_future();
    asio::post(io_, [&dispatcher, text = std::move(text), window, promise] {
      dispatcher.dispatch(text, bridge::Caller{window},
                          [promise](std::string reply) { promise->set_value(reply); });
    });
    EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    return future.get();
  }

 private:
  // The order of these three members matters to the constructor: the thread uses the context and
  // relies on the guard.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

// Sends commands as JSON text through a real dispatcher, so the tests cover reading the arguments
// and writing the reply as well as the command.
class PageCommands : public testing::CommandsTest {
 protected:
  void SetUp() override {
    dispatcher_ = std::make_unique<bridge::Dispatcher>(runtime_->executor(), ui_.poster());
    ASSERT_TRUE(register_panel_commands(*dispatcher_, state_handle(), ui_commands()));
  }
  // The dispatcher is dropped while the loop it posts to and the runtime it runs on both still
  // exist.
  void TearDown() override { dispatcher_.reset(); }

  // The arguments are pasted in as raw text, so a test can send what a JSON library would not
  // write, such as a repeated member.
  std::string invoke(const std::string& command, const std::string& args = "{}") {
    return ui_.dispatch(*dispatcher_,
                        "{\"op\":\"invoke\",\"cmd\":\"" + command + "\",\"args\":" + args + "}");
  }

  // Stand-ins of the application's own: each answers what it was asked.
  static UiCommands ui_commands() {
    return {[] { return bridge::CommandResult(quorvel::json::Json("hidden")); },
            [] { return bridge::CommandResult(quorvel::json::Json("autostart read")); },
            [](bool enabled) { return bridge::CommandResult(quorvel::json::Json(enabled)); }};
  }

  UiLoop ui_;
  std::unique_ptr<bridge::Dispatcher> dispatcher_;
};

TEST_F(PageCommands, TheTableRegistersEveryPanelCommandOnceInItsMode) {
  for (const auto& command : bridge::panel_commands) EXPECT_TRUE(dispatcher_->has(command.name));
  // A second registration of the same table is refused whole.
  EXPECT_FALSE(register_panel_commands(*dispatcher_, state_handle(), ui_commands()));
  EXPECT_EQ(invoke("hide_panel"), R"({"ok":true,"value":"hidden"})");
  EXPECT_EQ(invoke("get_autostart"), R"({"ok":true,"value":"autostart read"})");
  EXPECT_EQ(invoke("set_autostart", R"({"enabled":true})"), R"({"ok":true,"value":true})");
  EXPECT_EQ(
      invoke("set_autostart", R"({"enabled":"yes"})"),
      R"({"ok":false,"error":"invalid args for command set_autostart: enabled must be a boolean"})");
}

TEST_F(PageCommands, FolderHeldByAnotherProcessAnswersConflictYetSettingsAndRetryAnswer) {
  // The lock is held through this variable until the end of the test, so the retry below meets it
  // too.
  auto holder = hold_folder_lock();
  // The retry itself answers success; the failed start shows in the answers of the commands that
  // need the daemon.
  EXPECT_EQ(invoke("retry_daemon"), R"({"ok":true,"value":null})");
  const std::string conflict =
      R"({"ok":false,"error":{"code":"conflict","message":"Another Quorvel host is using this data directory."}})";
  // The arguments are all well formed, since a reading error would come first and hide the
  // conflict.
  const std::pair<const char*, const char*> daemon_backed[] = {
      {"get_snapshot", "{}"},
      {"refresh_agents", "{}"},
      {"update_settings", R"({"settings":{"device_name":"x"}})"},
      {"revoke_device", R"({"deviceId":"d"})"},
      {"start_pairing", "{}"},
      {"approve_pairing", R"({"requestId":"r","permissions":["view"]})"},
      {"reject_pairing", R"({"requestId":"r"})"},
      {"cancel_pairing", R"({"sessionId":"s"})"},
      {"update_network_settings",
       R"({"settings":{"enabled":false,"relay_url":"https://127.0.0.1"}})"},
  };
  for (const auto& [command, args] : daemon_backed)
    EXPECT_EQ(invoke(command, args), conflict) << command;
  // The settings come from the keyring and not from the daemon, so they can be read while the
  // folder is locked.
  EXPECT_EQ(
      invoke("get_network_settings"),
      R"({"ok":true,"value":{"enabled":false,"relay_url":"https://relay.quorvel.invalid","has_access_key":false,"relay_state":{"state":"default","reason":null,"keyring_item":null}}})");
  const auto log = log_text();
  // The log names the error's code but leaves its message out.
  EXPECT_NE(log.find("Host initialization failed (conflict)"), std::string::npos);
  EXPECT_EQ(log.find("Another Quorvel host"), std::string::npos);
}

TEST_F(PageCommands, ArgumentsAreReadStrictlyBeforeAnythingRuns) {
  initialize_shell();
  // The last entry is an array with two members, which is too short; with a third member for the
  // key the same form is accepted at the end of this test.
  const std::pair<const char*, const char*> unreadable[] = {
      {"update_settings", R"({"settings":{"device_name":1}})"},
      {"update_settings", R"({"settings":"name"})"},
      {"update_settings", R"({"settings":{"device_name":"a","device_name":"b"}})"},
      {"revoke_device", "{}"},
      {"approve_pairing", R"({"requestId":"r","permissions":"view"})"},
      {"cancel_pairing", R"({"sessionId":5})"},
      {"update_network_settings",
       R"({"settings":{"enabled":"yes","relay_url":"https://127.0.0.1"}})"},
      {"update_network_settings", R"({"settings":[true,"https://127.0.0.1"]})"},
  };
  const auto revision = snapshot().revision;
  for (const auto& [command, args] : unreadable) {
    const auto reply = invoke(command, args);
    // An argument error is a plain string, while a command's own error is an object with code and
    // message. The quote at the end of the prefix tells the two apart.
    EXPECT_TRUE(reply.starts_with(R"({"ok":false,"error":")"))
        << command << " " << args << " " << reply;
  }
  // A nested member's detail names it by its path.
  EXPECT_EQ(
      invoke("update_settings", R"({"settings":{"devicename":"a"}})"),
      R"({"ok":false,"error":"invalid args for command update_settings: missing required key settings.device_name"})");
  EXPECT_EQ(
      invoke("update_settings", R"({"settings":{"device_name":1}})"),
      R"({"ok":false,"error":"invalid args for command update_settings: settings.device_name must be a string"})");
  // An unchanged revision and device name show that none of the refused calls reached the daemon.
  EXPECT_EQ(snapshot().revision, revision);
  EXPECT_EQ(snapshot().settings.device_name, "Quorvel");

  // Unknown members such as other are ignored, whereas the misspelt devicename above fails because
  // the required member is then missing.
  EXPECT_EQ(invoke("update_settings", R"({"settings":{"device_name":"主机 A","other":true}})"),
            R"({"ok":true,"value":null})");
  EXPECT_EQ(
      invoke("update_network_settings", R"({"settings":[true,"HTTPS://127.0.0.1:443","k"]})"),
      R"({"ok":true,"value":{"enabled":true,"relay_url":"https://127.0.0.1/","has_access_key":true}})");
}

TEST_F(PageCommands, PairingInvitationAndDecisionsThroughThePage) {
  initialize_shell();
  EXPECT_TRUE(invoke("start_pairing", "{}").starts_with(R"({"ok":true,"value":{"session_id":")"));
  // The message leaves args out and is still dispatched, so the refusal here is the command's own,
  // made for the window's name.
  EXPECT_EQ(
      ui_.dispatch(*dispatcher_, R"({"op":"invoke","cmd":"start_pairing"})", "other"),
      R"({"ok":false,"error":{"code":"native_error","message":"请在主面板中生成配对邀请。"}})");
  // An explicit null means that no session is named, so the held one is cancelled.
  EXPECT_EQ(invoke("cancel_pairing", R"({"sessionId":null})"), R"({"ok":true,"value":null})");
  EXPECT_EQ(snapshot().pairing.state, "cancelled");
  // These arguments can be read, so the command runs and answers with an error object.
  EXPECT_EQ(
      invoke("reject_pairing", R"({"requestId":"none"})"),
      R"({"ok":false,"error":{"code":"conflict","message":"The pairing request is no longer pending."}})");
}

}  // namespace
}  // namespace agent_tessel_desktop_lib::commands
