// The built panel page in the real application under Xvfb: served from the embedded
// files under the page's policy, it loads its script, style sheet and logo with nothing
// refused.
#include <gtest/gtest.h>

#include <algorithm>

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
  // The page is whole once the host's first snapshot has replaced its loading view.
  ASSERT_TRUE(quorvel::sys::testing::eventually(
      [&] {
        return app.eval(
                   "return document.querySelector('.status-text') !== null && "
                   "document.querySelector('.scroll-content') !== null && "
                   "document.querySelector('.loading') === null;") == true;
      },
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
  // A picture of the card for the eye, kept once it is drawn: the screen follows the page
  // by a few frames, showing first the black root window and then, for a moment, the card
  // without its list (the card's grey ground). So the page first shows its list and draws
  // two frames of it, and the picture is kept when the list's area holds more than one
  // flat colour.
  const auto list = app.eval(R"(
    const list = document.querySelector('.scroll-content');
    await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
    const r = list.getBoundingClientRect();
    return [r.x, r.y, r.width, r.height].map(Math.round);
  )");
  ASSERT_TRUE(list.is_array()) << list;
  const auto w = app.window();
  ASSERT_EQ(w["scale"], 1);
  const std::array<int, 4> area{w["x"].get<int>() + list[0].get<int>(),
                                w["y"].get<int>() + list[1].get<int>(), list[2].get<int>(),
                                list[3].get<int>()};
  const auto shot = screenshot_folder() / "panel-page.png";
  EXPECT_TRUE(quorvel::sys::testing::eventually(
      [&] { return x_.screenshot(shot) && brightness_deviation(shot, area) > 0.05; },
      std::chrono::seconds(60)))
      << w << list;
}

// The page keeps nothing of its own between runs: WebKit writes no website data (HSTS
// records, salts, storage) into the user's data or cache folders; only the application's
// own data folder is there.
TEST_F(PanelPage, WebKitKeepsNoDataOfItsOwnInTheUsersFolders) {
  {
    Quorvel app(x_, &bus_, home_.path(), with_arguments({"--background"}));
    ASSERT_TRUE(app.wait_loaded());
    ASSERT_TRUE(quorvel::sys::testing::eventually(
        [&] {
          return app.invoke("get_snapshot")["value"]["status"]["network"]["state"] == "ready";
        },
        std::chrono::seconds(60)));
    app.request({{"op", "allow_exit"}});
    app.request({{"op", "exit"}, {"code", 0}});
    ASSERT_EQ(app.process().wait_for(std::chrono::seconds(30)), 0);
  }
  const auto names = [&](const char* folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(home_.path() / folder, ec)) {
      out.push_back(entry.path().filename().string());
    }
    return out;
  };
  EXPECT_EQ(names("data"), std::vector<std::string>{"dev.agent-tessel.desktop"});
  // The cache may hold the graphics driver's shader cache, never WebKit's own folder.
  const auto cached = names("cache");
  EXPECT_EQ(std::count(cached.begin(), cached.end(), "quorvel"), 0) << cached.size();
}

}  // namespace
}  // namespace agent_tessel_desktop_lib::testing
