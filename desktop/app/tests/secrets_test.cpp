// No secret of the real application leaves where it belongs: the endpoint key (the
// keyring), the pairing token (the QR view) and the relay access key (the keyring) appear
// neither in the shell's log and standard output, nor in the page's console, nor in any
// file the application or its web view wrote under its home folder.
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>

#include "support/devices.hpp"
#include "support/gui_session.hpp"

namespace agent_tessel_desktop_lib::testing {
namespace {

using quorvel::sys::testing::eventually;
using quorvel::sys::testing::read_file;
using namespace std::chrono_literals;

// Records every console call of the page, whatever the page does later.
constexpr const char* console_recorder = R"(
  window.__console = [];
  for (const level of ['log', 'info', 'warn', 'error', 'debug', 'trace']) {
    const original = console[level].bind(console);
    console[level] = (...args) => {
      window.__console.push(args.map(a => {
        try { return typeof a === 'string' ? a : JSON.stringify(a); } catch (e) { return String(a); }
      }).join(' '));
      original(...args);
    };
  }
  window.addEventListener('error', e => window.__console.push('error: ' + e.message));
  window.addEventListener('unhandledrejection', e => {
    try { window.__console.push('rejection: ' + JSON.stringify(e.reason)); }
    catch (x) { window.__console.push('rejection: ' + String(e.reason)); }
  });
  return true;
)";

std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Every file under `folder` (the device's own key folder left out) holding `needle`.
std::vector<std::string> files_holding(const std::filesystem::path& folder,
                                       const std::filesystem::path& skip,
                                       const std::string& needle) {
  std::vector<std::string> found;
  for (auto it = std::filesystem::recursive_directory_iterator(
           folder, std::filesystem::directory_options::skip_permission_denied);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    if (it->path() == skip) {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file()) continue;
    if (read_file(it->path()).find(needle) != std::string::npos) found.push_back(it->path());
  }
  return found;
}

TEST(Secrets, NoKeyOrTokenInTheLogsThePagesConsoleOrTheWebDataFolder) {
  quorvel::sys::testing::TempFolder home;
  XServer x(1280, 1024);
  SessionBus bus;
  LaunchOptions options;
  options.environment = with_fake_codex(home.path() / "bin", "echo ready\nsleep 30\n");
  Quorvel app(x, &bus, home.path(), options);
  ASSERT_TRUE(app.wait_loaded());
  ASSERT_EQ(app.eval(console_recorder), true);
  ASSERT_TRUE(eventually(
      [&] { return app.invoke("get_snapshot")["value"]["status"]["network"]["state"] == "ready"; },
      60s));

  // A private relay on loopback (nothing listens there) with an access key of its own.
  const std::string access_key = "relay-access-7f3c9a1e5b2d4086";
  const auto changed = app.invoke(
      "update_network_settings",
      {{"settings",
        {{"enabled", true}, {"relay_url", "https://127.0.0.1:9"}, {"access_key", access_key}}}});
  ASSERT_EQ(changed["ok"], true) << changed;
  EXPECT_EQ(changed["value"]["has_access_key"], true);
  EXPECT_FALSE(changed["value"].contains("access_key"));
  const auto read_back = app.invoke("get_network_settings");
  EXPECT_EQ(read_back["value"].dump().find(access_key), std::string::npos) << read_back;

  // A pairing from the panel, its invitation shown and a device approved.
  Device device(home.path() / "device");
  const auto session = app.invoke("start_pairing");
  ASSERT_EQ(session["ok"], true) << session;
  const auto token = session["value"]["token"].get<std::string>();
  ASSERT_EQ(token.size(), 64u);
  ASSERT_EQ(app.invoke("cancel_pairing", {{"sessionId", session["value"]["session_id"]}})["ok"],
            true);
  ASSERT_TRUE(device.pair(app));
  // The settings view and its error path, with the key typed into it again.
  app.invoke(
      "update_network_settings",
      {{"settings", {{"enabled", true}, {"relay_url", "ftp://x"}, {"access_key", access_key}}}});

  // The endpoint key as the keyring holds it.
  const auto key_file = home.path() / "endpoint.key";
  ASSERT_EQ(run_to_end({"sh", "-c",
                        "DBUS_SESSION_BUS_ADDRESS='" + bus.address() +
                            "' secret-tool lookup service dev.agent-tessel.desktop.identity "
                            "account v1-ed25519-seed"},
                       key_file),
            0);
  const auto endpoint_key = read_file(key_file);
  ASSERT_EQ(endpoint_key.size(), 32u);

  const auto console = app.eval("return window.__console;");
  ASSERT_TRUE(console.is_array()) << console;
  const auto console_text = console.dump();
  app.request({{"op", "allow_exit"}});
  app.request({{"op", "exit"}, {"code", 0}});
  ASSERT_EQ(app.process().wait_for(30s), 0) << read_file(app.output());
  std::filesystem::remove(key_file);

  const std::pair<const char*, std::string> secrets[] = {
      {"relay access key", access_key},
      {"pairing token", token},
      {"endpoint key", endpoint_key},
      {"endpoint key in hexadecimal", hex(endpoint_key)},
  };
  const auto log = read_file(home.path() / "state/dev.agent-tessel.desktop/logs/quorvel.log");
  ASSERT_FALSE(log.empty());
  for (const auto& [what, secret] : secrets) {
    EXPECT_EQ(log.find(secret), std::string::npos) << what << " in the log";
    EXPECT_EQ(read_file(app.output()).find(secret), std::string::npos)
        << what << " on the shell's standard output";
    EXPECT_EQ(console_text.find(secret), std::string::npos) << what << " in the page's console";
    EXPECT_EQ(files_holding(home.path(), home.path() / "device", secret),
              std::vector<std::string>{})
        << what << " in a file under the home folder";
  }
}

}  // namespace
}  // namespace agent_tessel_desktop_lib::testing
