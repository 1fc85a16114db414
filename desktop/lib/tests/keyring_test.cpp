// The real application started without a Secret Service on its session bus (none running
// and none to activate): the daemon opens, the endpoint key cannot be loaded, the panel
// shows the keychain's error and offers a retry, and the retry succeeds once a keyring is
// there.
#include <gtest/gtest.h>

#include "support/gui_session.hpp"

namespace agent_tessel_desktop_lib::testing {
namespace {

using quorvel::sys::testing::eventually;
using quorvel::sys::testing::read_file;
using namespace std::chrono_literals;

constexpr const char* keychain_failed = "Keychain access failed. Unlock your keychain and retry.";

TEST(KeyringAtStart, AbsentIsTheIdentityErrorAndARetryOnceItIsThereStartsTheHost) {
  quorvel::sys::testing::TempFolder home;
  XServer x(1280, 1024);
  SessionBus bus(Keyring::absent);
  Quorvel app(x, &bus, home.path());
  ASSERT_TRUE(app.wait_loaded());
  app.request({{"op", "show"}});

  // The daemon is open and serves the panel; the network shows the identity's failure.
  Json network;
  ASSERT_TRUE(eventually(
      [&] {
        network = app.invoke("get_snapshot")["value"]["status"]["network"];
        return network.is_object() && network["state"] == "error";
      },
      60s))
      << network << read_file(app.output());
  EXPECT_EQ(network["detail"], keychain_failed);
  EXPECT_NE(read_file(app.output()).find("Host initialization failed (identity_error)"),
            std::string::npos)
      << read_file(app.output());
  // The panel shows the failure with its retry.
  ASSERT_TRUE(eventually(
      [&] {
        return app.eval(
                   "return !!document.querySelector('[role=alert]') && "
                   "[...document.querySelectorAll('[role=alert] button')].some("
                   "b => b.textContent.includes('重试'));") == true;
      },
      30s));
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
  ASSERT_TRUE(eventually(
      [&] {
        network = app.invoke("get_snapshot")["value"]["status"]["network"];
        return network["state"] == "ready";
      },
      60s))
      << network << read_file(app.output());
  EXPECT_EQ(network["endpoint_id"].get<std::string>().size(), 64u);
  // The panel's own retry button does the same once the page has the new state.
  ASSERT_TRUE(eventually(
      [&] { return app.eval("return !document.querySelector('[role=alert]');") == true; }, 30s));

  app.request({{"op", "allow_exit"}});
  app.request({{"op", "exit"}, {"code", 0}});
  EXPECT_EQ(app.process().wait_for(30s), 0) << read_file(app.output());
}

}  // namespace
}  // namespace agent_tessel_desktop_lib::testing
