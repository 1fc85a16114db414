// Outside texts in the real window: a device's name, whatever direction controls it holds,
// cannot reorder the panel's own words around it as WebKit lays them out, in the devices
// list, the revoke question and the process owner line, light and dark.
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

struct Name {
  const char* label;
  const char* text;   // as the daemon holds it
  const char* shown;  // as the panel shows it
  bool dark;
};
void PrintTo(const Name& n, std::ostream* out) {
  *out << n.label;
}

// A script body: the problems of the sentence under `scope` whose pieces must follow each
// other left to right on one line, each of the panel's own pieces reading left to right.
std::string order_problems(const std::string& scope, const Json& pieces) {
  return "const root = document.querySelector(" + Json(scope).dump() + ");\n" +
         "const pieces = " + pieces.dump() + R"(;
    if (!root) return ['no ' + )" +
         Json(scope).dump() + R"(];
    const rect = (text, from, to) => {
      const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        const at = node.data.indexOf(text);
        if (at < 0) continue;
        const range = document.createRange();
        range.setStart(node, at + from);
        range.setEnd(node, at + (to ?? text.length));
        return range.getBoundingClientRect();
      }
      return null;
    };
    const problems = [];
    const boxes = pieces.map((text) => rect(text, 0));
    boxes.forEach((box, i) => {
      if (!box) return problems.push(`"${pieces[i]}" not shown`);
      if (i > 0 && boxes[i - 1] && (box.top !== boxes[i - 1].top || box.left <= boxes[i - 1].left))
        problems.push(`"${pieces[i - 1]}" is not before "${pieces[i]}"`);
      if (/^[\x00-\x7f]+$/.test(pieces[i])) return;
      const lefts = [...pieces[i]].map((_, k) => rect(pieces[i], k, k + 1).left);
      if (!lefts.every((left, k) => k === 0 || left > lefts[k - 1]))
        problems.push(`"${pieces[i]}" does not read left to right`);
    });
    return problems;
  )";
}

using PanelText = OneApplicationTest<Name>;

TEST_P(PanelText, ANameWithUnpairedDirectionControlsStaysInsideItself) {
  const Name& n = GetParam();
  LaunchOptions options;
  if (n.dark) options.environment = {{"GTK_THEME", "Adwaita:dark"}};
  app_ = std::make_unique<Quorvel>(x_, &bus_, home_.path(), options);
  Quorvel& app = *app_;
  ASSERT_TRUE(app.wait_loaded());
  const auto host = wait_for_ready_host(app, 60s);
  ASSERT_TRUE(host.ready) << host.last_snapshot << read_file(app.output());

  // The page registers its listeners before its first fetch: once it shows the host running,
  // a pushed snapshot reaches it.
  ASSERT_TRUE(eventually(
      [&] {
        return app.eval("return document.querySelector('.status-text')?.textContent;") == "运行中";
      },
      30s));
  // The device, and an agent process it started, pushed as the host would show them; a
  // revision above the host's own, so that its later events do not replace them.
  Json named = host.last_snapshot;
  named["revision"] = "1000000000";
  named["devices"] = Json::array({{{"device_id", "dev-phone"},
                                   {"name", n.text},
                                   {"paired_at", "2026-12-01T09:00:00.000Z"},
                                   {"last_seen", nullptr},
                                   {"connection", "offline"},
                                   {"permissions", Json::array({"view"})}}});
  named["processes"] = Json::array({{{"process_id", "proc-1"},
                                     {"generation", "1"},
                                     {"agent_id", "claude"},
                                     {"owner_device_id", "dev-phone"},
                                     {"pid", 4242},
                                     {"state", "running"},
                                     {"started_at", "2026-12-16T17:40:00.000Z"},
                                     {"exit_code", nullptr}}});
  app.request({{"op", "emit"}, {"name", "tessel-snapshot"}, {"payload", named}});
  const auto shown = [&](const std::string& selector) {
    return app.eval("return document.querySelector(" + Json(selector).dump() +
                    ")?.textContent ?? null;");
  };
  ASSERT_TRUE(eventually([&] { return shown(".device-name") == n.shown; }, 20s))
      << shown(".device-name");
  EXPECT_EQ(app.eval("return document.querySelector('.device-name').title;"), n.shown);
  EXPECT_EQ(app.eval("return document.querySelector('.revoke-button').ariaLabel;"),
            std::string("撤销 ") + n.shown + " 的访问");

  const std::string suffix = std::string("-") + n.label + (n.dark ? "-dark.png" : "-light.png");
  ASSERT_EQ(app.eval("document.querySelector('.revoke-button').click(); return true;"), true);
  ASSERT_TRUE(eventually([&] { return shown(".dialog-body strong") == n.shown; }, 20s));
  EXPECT_EQ(app.eval(order_problems(".dialog-body p", {"确定撤销", "Phone", "的访问权限？"})),
            Json::array());
  EXPECT_TRUE(settled_screenshot(app, x_, screenshot_folder() / ("bidi-revoke" + suffix)));
  ASSERT_EQ(app.eval("[...document.querySelectorAll('.dialog button')]"
                     ".find(b => b.textContent === '取消').click(); return true;"),
            true);

  ASSERT_EQ(app.eval("[...document.querySelectorAll('.tab')]"
                     ".find(b => b.textContent.startsWith('进程')).click(); return true;"),
            true);
  const std::string owner = ".process-card .process-meta:nth-of-type(3)";
  ASSERT_TRUE(eventually([&] { return shown(owner).is_string(); }, 20s));
  EXPECT_EQ(app.eval(order_problems(owner, {"由", "Phone", "启动"})), Json::array());
  EXPECT_TRUE(settled_screenshot(app, x_, screenshot_folder() / ("bidi-processes" + suffix)));
}

// The controls: U+202C PDF, U+202D LRO, U+202E RLO, U+2067 RLI, U+2069 PDI.
INSTANTIATE_TEST_SUITE_P(Names, PanelText,
                         ::testing::Values(Name{"leading",
                                                "\u2069\u202e"
                                                "EVIL Phone",
                                                "EVIL Phone", false},
                                           Name{"trailing", "EVIL Phone\u202e", "EVIL Phone", true},
                                           Name{"repeated",
                                                "\u2069\u2069\u202e\u202e"
                                                "EVIL Phone\u202c",
                                                "\u202e"
                                                "EVIL Phone\u202c",
                                                false},
                                           Name{"mixed",
                                                "\u202c\u2069\u202d"
                                                "EVIL\u2067 Phone",
                                                "EVIL Phone", true}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace agent_tessel_desktop_lib::testing
