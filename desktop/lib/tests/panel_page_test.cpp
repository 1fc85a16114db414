// The built panel page in the real application under Xvfb: served from the embedded
// files under the page's policy, it loads its script, style sheet and logo with nothing
// refused.
#include <gtest/gtest.h>

#include "support/gui_session.hpp"

namespace agent_tessel_desktop_lib::testing {
namespace {

class PanelPage : public ::testing::Test {
 protected:
  quorvel::sys::testing::TempFolder home_;
  XServer x_{1280, 1024};
  SessionBus bus_;
};

TEST_F(PanelPage, LoadsFromTheEmbeddedFilesUnderThePolicyWithNothingRefused) {
  Quorvel app(x_, &bus_, home_.path());
  ASSERT_TRUE(app.wait_loaded());
  ASSERT_TRUE(quorvel::sys::testing::eventually(
      [&] { return app.eval("return document.querySelector('.status-text') !== null;") == true; },
      std::chrono::seconds(45)));
  const auto page = app.eval(R"(
    const logo = document.querySelector('img.logo');
    await logo.decode();
    const shell = getComputedStyle(document.querySelector('.shell'));
    return {
      title: document.querySelector('h1').textContent,
      scripts: [...document.scripts].map((s) => s.src.replace(/index-[^.]+/, 'index-*')),
      sheets: [...document.styleSheets].map((s) => s.href.replace(/index-[^.]+/, 'index-*')),
      radius: shell.borderTopLeftRadius,
      logo: logo.complete && logo.naturalWidth > 0,
      background: getComputedStyle(document.body).backgroundColor,
      violations: window.__quorvelPolicyViolations,
    };
  )");
  const auto expected = Json::parse(R"json({
    "title": "Quorvel",
    "scripts": ["quorvel://app/assets/index-*.js"],
    "sheets": ["quorvel://app/assets/index-*.css"],
    "radius": "14px",
    "logo": true,
    "background": "rgba(0, 0, 0, 0)",
    "violations": []
  })json");
  EXPECT_EQ(unordered(page), unordered(expected));
  EXPECT_EQ(app.window()["refused"], 0);
  // A picture of the card for the eye; whether the window draws at all is the panel
  // window tests' concern.
  x_.screenshot(screenshot_folder() / "panel-page.png");
}

}  // namespace
}  // namespace agent_tessel_desktop_lib::testing
