// The panel's pairing and settings views in the real application's window under Xvfb,
// driven by clicks and keys on the page's own controls: the QR code on the screen pairs the
// device that scans it, approval goes through the view, and the settings view renames the
// host. Each in the light and the dark appearance, with screenshots of each step.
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

// A script expression: the page's button whose text is `text`.
std::string button(const std::string& text) {
  return "[...document.querySelectorAll('button')].find(b => b.textContent.trim() === " +
         Json(text).dump() + ")";
}

enum class Appearance { light, dark };
void PrintTo(Appearance appearance, std::ostream* out) {
  *out << (appearance == Appearance::dark ? "dark" : "light");
}

class PanelViews : public ::testing::TestWithParam<Appearance> {
 protected:
  void SetUp() override {
    LaunchOptions options;
    // GTK's dark variant is what WebKit reports to the page as a dark preference.
    if (dark()) options.environment = {{"GTK_THEME", "Adwaita:dark"}};
    app_ = std::make_unique<Quorvel>(x_, &bus_, home_.path(), options);
    ASSERT_TRUE(app_->wait_loaded());
    ASSERT_EQ(app_->eval(std::string(recording_listener) + "return true;"), true);
    ASSERT_EQ(app_->eval("return matchMedia('(prefers-color-scheme: dark)').matches;"), dark());
    const auto host = wait_for_ready_host(*app_, 60s);
    ASSERT_TRUE(host.ready) << host.last_snapshot << read_file(app_->output());
    ASSERT_TRUE(shows(button("配对新设备") + " && !" + button("配对新设备") + ".disabled"));
  }

  void TearDown() override {
    if (HasFailure() && app_) {
      std::cerr << "the application's output:\n" << read_file(app_->output());
    }
  }

  bool dark() const { return GetParam() == Appearance::dark; }
  std::string shot(const std::string& name) const {
    return name + (dark() ? "-dark" : "-light") + ".png";
  }
  // A screenshot of what the window shows once it has drawn the page, into the tests'
  // folder; its path.
  std::filesystem::path screenshot(const std::string& name,
                                   std::optional<std::array<int, 4>> part = std::nullopt) {
    const auto path = screenshot_folder() / shot(name);
    EXPECT_TRUE(settled_screenshot(*app_, x_, path, part)) << "the window never settled: " << path;
    return path;
  }

  // Whether the page comes to satisfy the script expression `condition`.
  bool shows(const std::string& condition, std::chrono::milliseconds limit = 30s) {
    const bool seen =
        eventually([&] { return app_->eval("return Boolean(" + condition + ");") == true; }, limit);
    EXPECT_TRUE(seen) << "the page never showed " << condition << "\n"
                      << app_->eval("return document.querySelector('main')?.innerText;");
    return seen;
  }
  std::string text_of(const std::string& selector) {
    const auto text = app_->eval("return document.querySelector(" + Json(selector).dump() +
                                 ")?.textContent ?? null;");
    return text.is_string() ? text.get<std::string>() : std::string();
  }

  quorvel::sys::testing::TempFolder home_;
  XServer x_{1280, 1024};
  SessionBus bus_;
  std::unique_ptr<Quorvel> app_;
};

TEST_P(PanelViews, TheQrCodeOnTheScreenPairsTheDeviceThatScansItThroughTheView) {
  Quorvel& app = *app_;
  ASSERT_EQ(app.invoke("update_settings", {{"settings", {{"device_name", "主机 A"}}}})["ok"], true);
  ASSERT_TRUE(click(app, x_, button("配对新设备")));
  ASSERT_TRUE(shows("document.querySelector('.qr-frame img')?.complete"));

  // What the window draws: the frame read off the screen (white in either appearance)
  // decodes to the invitation the shell holds, byte for byte.
  std::optional<std::string> decoded;
  std::filesystem::path picture;
  const bool read = eventually(
      [&] {
        const auto frame = screen_box(app, "document.querySelector('.qr-frame')");
        if (!frame) return false;
        picture = screenshot("pairing-view-invitation", frame);
        decoded = decode_qr(picture, *frame);
        return decoded.has_value();
      },
      60s);
  ASSERT_TRUE(read) << "no QR code on the screen; see " << picture;
  const auto held = app.invoke("start_pairing");
  ASSERT_EQ(held["ok"], true) << held;
  EXPECT_EQ(*decoded, held["value"]["qr_payload"].get<std::string>());
  EXPECT_NE(decoded->find("\"device_name\":\"主机 A\""), std::string::npos) << *decoded;

  // The device scans it: its request appears in the view.
  Device phone(home_.path() / "devices", "phone");
  const auto out = home_.path() / "pair.out";
  Process pairing({QUORVEL_PEER_BINARY, "--key", (home_.path() / "devices/phone.key").string(),
                   "pair", "--invitation", *decoded, "--name", "Lin 的手机"},
                  device_environment(), -1, out);
  ASSERT_TRUE(shows("document.querySelector('.pair-device-name')?.textContent === 'Lin 的手机'"))
      << read_file(out);
  EXPECT_EQ(text_of(".pair-request code.endpoint"), phone.id());
  EXPECT_EQ(app.eval("return document.querySelectorAll('.permission input').length;"), 4);
  screenshot("pairing-view-request");

  // Unchecking the input permission takes its approval partner along; the choice is what
  // the device is granted.
  ASSERT_TRUE(click(app, x_,
                    "[...document.querySelectorAll('.permission')].find(l => "
                    "l.textContent.includes('发送 Agent 输入'))?.querySelector('input')"));
  ASSERT_TRUE(
      shows("[...document.querySelectorAll('.permission input')].filter(i => "
            "i.checked).length === 2"));
  ASSERT_TRUE(click(app, x_, button("确认配对")));
  ASSERT_TRUE(shows("document.querySelector('.pair-success h2')?.textContent === '配对成功'", 10s));
  screenshot("pairing-view-approved");
  EXPECT_EQ(pairing.wait_for(30s), 0) << read_file(out);
  EXPECT_NE(read_file(out).find(R"("state":"approved")"), std::string::npos) << read_file(out);

  // The view finishes on its own and the devices list shows the new device.
  ASSERT_TRUE(
      shows("[...document.querySelectorAll('.device-name')].some(n => "
            "n.textContent === 'Lin 的手机')"));
  const auto devices = app.invoke("get_snapshot")["value"]["devices"];
  ASSERT_EQ(devices.size(), 1u) << devices;
  EXPECT_EQ(devices[0]["device_id"], phone.id());
  EXPECT_EQ(devices[0]["permissions"], Json::parse(R"(["session","view"])"));
  screenshot("pairing-view-paired");
}

TEST_P(PanelViews, TheSettingsViewRenamesTheHost) {
  Quorvel& app = *app_;
  ASSERT_TRUE(click(app, x_, "document.querySelector('button[aria-label=\"设置\"]')"));
  ASSERT_TRUE(shows("document.querySelector('#device-name')?.value === 'Quorvel'"));
  ASSERT_TRUE(click(app, x_, "document.querySelector('#device-name')"));
  ASSERT_TRUE(shows("document.activeElement?.id === 'device-name'"));
  Process select_all({"xdotool", "key", "ctrl+a", "BackSpace"},
                     environment_with({{"DISPLAY", x_.display()}}));
  ASSERT_EQ(select_all.wait_for(20s), 0);
  ASSERT_TRUE(type_text(x_, "  Studio 7  "));
  ASSERT_TRUE(shows("document.querySelector('#device-name').value === '  Studio 7  '"));
  const auto before = recorded_events(app, "tessel-snapshot").size();
  ASSERT_TRUE(click(app, x_, button("保存名称")));
  ASSERT_TRUE(shows(button("已保存")));
  screenshot("settings-view-saved");

  // Saved trimmed, and a snapshot pushed to the page since carries the name.
  Json pushed;
  const auto renamed = [&] {
    pushed = recorded_events(app, "tessel-snapshot");
    for (std::size_t i = before; i < pushed.size(); ++i) {
      if (pushed[i]["settings"]["device_name"] == "Studio 7") return true;
    }
    return false;
  };
  EXPECT_TRUE(eventually(renamed, 20s)) << pushed;
  EXPECT_EQ(app.invoke("get_snapshot")["value"]["settings"]["device_name"], "Studio 7");
  EXPECT_EQ(text_of(".settings code.endpoint"),
            app.invoke("get_snapshot")["value"]["status"]["network"]["endpoint_id"]);
}

INSTANTIATE_TEST_SUITE_P(Appearances, PanelViews,
                         ::testing::Values(Appearance::light, Appearance::dark),
                         [](const auto& info) {
                           return info.param == Appearance::dark ? "Dark" : "Light";
                         });

}  // namespace
}  // namespace agent_tessel_desktop_lib::testing
