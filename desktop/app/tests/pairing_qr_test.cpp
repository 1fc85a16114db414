// The pairing view's QR code as the real window draws it at scale 1 and 2: read off the
// screen by zbarimg and by jsQR, it gives the invitation byte for byte, for an ordinary
// invitation and for the largest the shell can write (eight full IPv6 addresses, a
// 511-byte relay URL, a 256-byte access key, an 80-character host name).
#include <gtest/gtest.h>

#include <iostream>

#include "support/gui_session.hpp"
#include "support/one_application.hpp"
#include "support/panel_driver.hpp"

namespace agent_tessel_desktop_lib::testing {
namespace {

using quorvel::sys::testing::eventually;
using quorvel::sys::testing::read_file;
using namespace std::chrono_literals;

struct Case {
  const char* name;
  int scale;
  const char* session;  // a fixture of the page's tests: a PairSession
  bool dark;
  int least_width = 0;  // the image's least width in device pixels, when one is asked for
};
void PrintTo(const Case& c, std::ostream* out) {
  *out << c.name;
}

using PairingQr = OneApplicationTest<Case>;

// Makes the page's start_pairing answer with `session` (due to expire two minutes from now)
// instead of the shell's own invitation; every other command still reaches the shell.
std::string answer_start_pairing_with(const Json& session) {
  return "const session = " + session.dump() +
         ";\n"
         "session.expires_at = new Date(Date.now() + 120000).toISOString();\n"
         "const handler = window.webkit.messageHandlers.quorvel;\n"
         "const post = handler.postMessage.bind(handler);\n"
         "handler.postMessage = async (text) => JSON.parse(text).cmd === 'start_pairing'\n"
         "  ? JSON.stringify({ok: true, value: session}) : post(text);\n"
         // WebKit makes the handler's script object afresh (without the stand-in) once the
         // last reference to it has gone: the page keeps one.
         "window.__standInHandlers = [window.webkit.messageHandlers, handler];\n"
         "return window.webkit.messageHandlers.quorvel.postMessage === handler.postMessage;";
}

TEST_P(PairingQr, TheCodeOnTheScreenReadsAsTheInvitation) {
  const Case& c = GetParam();
  LaunchOptions options;
  options.environment["GDK_SCALE"] = std::to_string(c.scale);
  if (c.dark) options.environment["GTK_THEME"] = "Adwaita:dark";
  app_ = std::make_unique<Quorvel>(x_, &bus_, home_.path(), options);
  Quorvel& app = *app_;
  ASSERT_TRUE(app.wait_loaded());
  ASSERT_EQ(app.window()["scale"], c.scale);
  const auto host = wait_for_ready_host(app, 60s);
  ASSERT_TRUE(host.ready) << host.last_snapshot;

  const auto session =
      Json::parse(read_file(std::filesystem::path(QUORVEL_PANEL_FIXTURES) / c.session));
  ASSERT_EQ(app.eval(answer_start_pairing_with(session)), true);
  const std::string pair =
      "[...document.querySelectorAll('button')].find(b => b.textContent.trim() === '配对新设备')";
  ASSERT_TRUE(eventually(
      [&] { return app.eval("const b = " + pair + "; return Boolean(b && !b.disabled);") == true; },
      30s));
  ASSERT_TRUE(click(app, x_, pair));
  ASSERT_TRUE(eventually(
      [&] {
        return app.eval(
                   "const img = document.querySelector('.qr-frame img');"
                   "return Boolean(img?.complete && img.naturalWidth > 0);") == true;
      },
      30s));

  // Two device pixels per module at least, where the panel can hold them.
  const auto natural = app.eval("return document.querySelector('.qr-frame img').naturalWidth;");
  EXPECT_GE(natural.get<int>(), c.least_width) << "the image is too small to scan";
  const auto expected = session["qr_payload"].get<std::string>();
  std::optional<std::string> zbar, jsqr;
  std::filesystem::path picture;
  const bool read = eventually(
      [&] {
        const auto frame = screen_box(app, "document.querySelector('.qr-frame')");
        if (!frame) return false;
        picture = screenshot_folder() / (std::string("pairing-qr-") + c.name + ".png");
        if (!settled_screenshot(app, x_, picture, frame)) return false;
        zbar = decode_qr(picture, *frame);
        jsqr = decode_qr(picture, *frame, QrReader::jsqr);
        return zbar == expected && jsqr == expected;
      },
      60s);
  EXPECT_TRUE(read) << "see " << picture << "\nzbarimg: " << zbar.value_or("(nothing)")
                    << "\njsQR: " << jsqr.value_or("(nothing)");
}

INSTANTIATE_TEST_SUITE_P(
    ScalesAndSizes, PairingQr,
    ::testing::Values(
        Case{"fixture-x1-light", 1, "pair-session.json", false},
        Case{"largest-x1-dark", 1, "pair-session-largest.json", true},
        Case{"fixture-x2-dark", 2, "pair-session.json", true},
        Case{"largest-x2-light", 2, "pair-session-largest.json", false},
        // Version 23 at level M: 113 modules with the margin, two pixels each.
        Case{"eight-addresses-x1-light", 1, "pair-session-eight-addresses.json", false, 2 * 113},
        Case{"eight-addresses-x1-dark", 1, "pair-session-eight-addresses.json", true, 2 * 113},
        Case{"eight-addresses-x2-dark", 2, "pair-session-eight-addresses.json", true, 2 * 113}),
    [](const auto& info) {
      std::string name = info.param.name;
      std::erase(name, '-');
      return name;
    });

}  // namespace
}  // namespace agent_tessel_desktop_lib::testing
