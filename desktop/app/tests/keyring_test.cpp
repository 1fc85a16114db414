// The real application started while its keyring cannot be used: without a Secret Service
// on its session bus (none running and none to activate), or with the login keyring locked
// and no unlock prompt able to show. The daemon opens, the endpoint key cannot be loaded,
// the panel shows the keychain's error and offers a retry, and the retry succeeds once the
// keyring is there or unlocked, with the key stored before kept.
#include <gtest/gtest.h>

#include "support/gui_session.hpp"
#include "support/panel_driver.hpp"

namespace agent_tessel_desktop_lib::testing {
namespace {

using quorvel::sys::testing::eventually;
using quorvel::sys::testing::read_file;
using namespace std::chrono_literals;

constexpr const char* keychain_failed = "Keychain access failed. Unlock your keychain and retry.";
constexpr const char* save_failed = "Could not save network identity in Keychain.";

// The snapshot's network state once it is `state` (whatever it is after the wait).
Json network_once(Quorvel& app, const char* state) {
  Json network;
  eventually(
      [&] {
        network = app.invoke("get_snapshot")["value"]["status"]["network"];
        return network.is_object() && network["state"] == state;
      },
      60s);
  return network;
}

bool shows_alert_with_retry(Quorvel& app) {
  return eventually(
      [&] {
        return app.eval(
                   "return !!document.querySelector('[role=alert]') && "
                   "[...document.querySelectorAll('[role=alert] button')].some("
                   "b => b.textContent.includes('重试'));") == true;
      },
      30s);
}

// The panel's alert goes once the page has the new state.
bool alert_gone(Quorvel& app) {
  return eventually(
      [&] { return app.eval("return !document.querySelector('[role=alert]');") == true; }, 30s);
}

void exit_cleanly(Quorvel& app) {
  app.request({{"op", "allow_exit"}});
  app.request({{"op", "exit"}, {"code", 0}});
  EXPECT_EQ(app.process().wait_for(30s), 0) << read_file(app.output());
}

TEST(KeyringAtStart, AbsentIsTheIdentityErrorAndARetryOnceItIsThereStartsTheHost) {
  quorvel::sys::testing::TempFolder home;
  XServer x(1280, 1024);
  SessionBus bus(Keyring::absent);
  Quorvel app(x, &bus, home.path());
  ASSERT_TRUE(app.wait_loaded());
  app.request({{"op", "show"}});

  // The daemon is open and serves the panel; the network shows the identity's failure.
  Json network = network_once(app, "error");
  ASSERT_EQ(network["state"], "error") << network << read_file(app.output());
  EXPECT_EQ(network["detail"], keychain_failed);
  EXPECT_NE(read_file(app.output()).find("Host initialization failed (identity_error)"),
            std::string::npos)
      << read_file(app.output());
  ASSERT_TRUE(shows_alert_with_retry(app));
  // Kept once the panel is painted (a shown window stays black until then).
  const auto shot = screenshot_folder() / "keyring_absent.png";
  const auto window = app.window();
  const std::array<int, 4> area{window.value("x", 0), window.value("y", 0),
                                window.value("width", 320), window.value("height", 480)};
  EXPECT_TRUE(
      eventually([&] { return x.screenshot(shot) && mean_brightness(shot, area) > 0.3; }, 20s));

  // No keyring yet: a retry fails the same way.
  EXPECT_EQ(app.invoke("retry_daemon")["ok"], true);
  EXPECT_EQ(app.invoke("get_snapshot")["value"]["status"]["network"]["detail"], keychain_failed);

  bus.start_keyring();
  EXPECT_EQ(app.invoke("retry_daemon")["ok"], true);
  network = network_once(app, "ready");
  ASSERT_EQ(network["state"], "ready") << network << read_file(app.output());
  EXPECT_EQ(network["endpoint_id"].get<std::string>().size(), 64u);
  EXPECT_TRUE(alert_gone(app));
  exit_cleanly(app);
}

struct LockedStart {
  const char* name;
  bool key_stored;     // an earlier run stored the endpoint key
  const char* detail;  // the network's error while the keyring is locked
};

class KeyringLockedAtStart : public ::testing::TestWithParam<LockedStart> {};

// A stored key that cannot be read is the keychain's access error, never a missing key (a
// new one would take the host's identity from every paired device); with no key yet the
// new one cannot be saved. Either way the retry after the unlock starts the host.
TEST_P(KeyringLockedAtStart, IsTheIdentityErrorAndARetryOnceUnlockedStartsTheHost) {
  const auto& start = GetParam();
  quorvel::sys::testing::TempFolder home;
  XServer x(1280, 1024);
  SessionBus bus(Keyring::lockable);
  std::string endpoint_id;
  if (start.key_stored) {
    Quorvel first(x, &bus, home.path());
    ASSERT_TRUE(first.wait_loaded());
    const Json network = network_once(first, "ready");
    ASSERT_EQ(network["state"], "ready") << network << read_file(first.output());
    endpoint_id = network["endpoint_id"].get<std::string>();
    exit_cleanly(first);
  }

  bus.lock_keyring();
  Quorvel app(x, &bus, home.path());
  ASSERT_TRUE(app.wait_loaded());
  app.request({{"op", "show"}});
  Json network = network_once(app, "error");
  ASSERT_EQ(network["state"], "error") << network << read_file(app.output());
  EXPECT_EQ(network["detail"], start.detail);
  EXPECT_NE(read_file(app.output()).find("Host initialization failed (identity_error)"),
            std::string::npos)
      << read_file(app.output());
  ASSERT_TRUE(shows_alert_with_retry(app));
  const auto shot = screenshot_folder() / (std::string("keyring_locked_") + start.name + ".png");
  EXPECT_TRUE(settled_screenshot(app, x, shot)) << "the window never settled: " << shot;

  // Still locked: a retry fails the same way.
  EXPECT_EQ(app.invoke("retry_daemon")["ok"], true);
  EXPECT_EQ(app.invoke("get_snapshot")["value"]["status"]["network"]["detail"], start.detail);

  bus.unlock_keyring();
  EXPECT_EQ(app.invoke("retry_daemon")["ok"], true);
  network = network_once(app, "ready");
  ASSERT_EQ(network["state"], "ready") << network << read_file(app.output());
  if (start.key_stored) {
    EXPECT_EQ(network["endpoint_id"], endpoint_id);
  } else {
    EXPECT_EQ(network["endpoint_id"].get<std::string>().size(), 64u);
  }
  EXPECT_TRUE(alert_gone(app));
  exit_cleanly(app);
}

INSTANTIATE_TEST_SUITE_P(Cases, KeyringLockedAtStart,
                         ::testing::Values(LockedStart{"key_stored", true, keychain_failed},
                                           LockedStart{"no_key_yet", false, save_failed}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace agent_tessel_desktop_lib::testing
