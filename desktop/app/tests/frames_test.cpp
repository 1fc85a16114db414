// Only the panel window's own page reaches the commands: a frame inside it, of any kind,
// never loads or runs a script that could post to the bridge.
#include <gtest/gtest.h>

#include "support/gui_session.hpp"

namespace agent_tessel_desktop_lib::testing {
namespace {

using quorvel::sys::testing::eventually;
using quorvel::sys::testing::read_file;
using namespace std::chrono_literals;

// A script that changes the host's name through the bridge and leaves a mark on its parent.
constexpr const char* poster =
    "<script>try{parent.__framed=(parent.__framed||0)+1}catch(e){}"
    "window.webkit.messageHandlers.quorvel.postMessage(JSON.stringify({op:'invoke',"
    "cmd:'update_settings',args:{settings:{device_name:'framed'}}}))</script>";

TEST(Frames, NoFrameInThePanelLoadsOrPostsWhateverItsSource) {
  quorvel::sys::testing::TempFolder home;
  XServer x(1280, 1024);
  SessionBus bus;
  Quorvel app(x, &bus, home.path(), with_arguments({"--background"}));
  ASSERT_TRUE(app.wait_loaded());
  ASSERT_TRUE(eventually(
      [&] { return app.invoke("get_snapshot")["value"]["status"]["network"]["state"] == "ready"; },
      60s));
  const Json frames = Json::array({
      Json::object({{"srcdoc", poster}}),
      Json::object({{"src", std::string("data:text/html,") + poster}}),
      Json::object({{"src", "quorvel://app/index.html"}}),
      Json::object({{"src", "quorvel://other/index.html"}}),
  });
  // Each frame's refusal shows as a policy violation in the page.
  const auto added = app.eval(
      "window.__violations = [];"
      "document.addEventListener('securitypolicyviolation', e => "
      "  window.__violations.push(e.violatedDirective + ' ' + e.blockedURI));"
      "for (const attributes of " +
      frames.dump() +
      ") {"
      "  const frame = document.createElement('iframe');"
      "  for (const [name, value] of Object.entries(attributes)) frame.setAttribute(name, value);"
      "  document.body.append(frame);"
      "}"
      "return document.querySelectorAll('iframe').length;");
  ASSERT_EQ(added, 4) << added;
  Json violations;
  ASSERT_TRUE(eventually(
      [&] {
        violations = app.eval("return window.__violations;");
        return violations.is_array() && violations.size() >= 3;
      },
      20s))
      << violations;
  // A command posted from the page itself after the frames is answered in order behind
  // anything they could have posted, so the snapshot below would show their change.
  const auto snapshot = app.invoke("get_snapshot");
  EXPECT_EQ(snapshot["value"]["settings"]["device_name"], "Quorvel") << snapshot;
  EXPECT_EQ(app.eval("return window.__framed ?? null;"), nullptr);
  // No frame holds a document with anything in it.
  EXPECT_EQ(app.eval("return [...document.querySelectorAll('iframe')].filter(f => {"
                     "  try { return !!(f.contentDocument && f.contentDocument.body &&"
                     "                  f.contentDocument.body.childElementCount); }"
                     "  catch (e) { return false; } }).length;"),
            0);
  const auto window = app.window();
  EXPECT_EQ(window["uri"], "quorvel://app/index.html");
  EXPECT_EQ(window["loads"], 1);

  app.request({{"op", "allow_exit"}});
  app.request({{"op", "exit"}, {"code", 0}});
  EXPECT_EQ(app.process().wait_for(30s), 0) << read_file(app.output());
}

}  // namespace
}  // namespace agent_tessel_desktop_lib::testing
