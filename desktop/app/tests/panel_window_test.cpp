// The real application under Xvfb in a private D-Bus session, driven through its test
// control channel: the panel window, the page bridge, the page's policy, the exit gate.
#include <signal.h>
#include <sodium.h>

#include <gtest/gtest.h>

#include <regex>

#include "support/gui_session.hpp"

namespace agent_tessel_desktop_lib::testing {
namespace {

// A small client of the bridge contract, as the panel's own would be.
constexpr const char* client = R"(
  const call = async (cmd, args) => {
    const text = await window.webkit.messageHandlers.quorvel.postMessage(
        JSON.stringify({op: 'invoke', cmd, args}));
    const reply = JSON.parse(text);
    return reply.ok ? {resolved: reply.value} : {rejected: reply.error};
  };
)";

// Starts nothing itself: each test creates its application as a local with the arguments it needs,
// and that local is destroyed before the folder, X server and bus it uses. GoogleTest builds a new
// fixture for each test, so no home folder is carried over from one to the next.
class PanelWindow : public ::testing::Test {
 protected:
  quorvel::sys::testing::TempFolder home_;
  XServer x_{1280, 1024};
  SessionBus bus_;
};

TEST_F(PanelWindow, StartsHiddenWithTheBackgroundArgumentAndLoadsThePageAnyway) {
  Quorvel app(x_, &bus_, home_.path(), with_arguments({"--background"}));
  ASSERT_TRUE(app.wait_loaded());
  // One reply holds all the fields checked below, so they describe the same moment.
  const auto state = app.window();
  EXPECT_FALSE(state["visible"].get<bool>());
  EXPECT_EQ(state["uri"], "quorvel://app/index.html");
  EXPECT_EQ(state["width"], 320);
  EXPECT_EQ(state["height"], 480);
}

// Each case is a script expression whose outcome is folded into {resolved: ...} or {rejected:
// ...}. A failure from the command itself is an object with code and message; one from the bridge,
// such as an unknown name or unreadable arguments, is a plain text.
TEST_F(PanelWindow, CommandsFromThePageResolveOrRejectAsTheContractSays) {
  Quorvel app(x_, &bus_, home_.path());
  ASSERT_TRUE(app.wait_loaded());
  struct Case {
    const char* name;
    // Spliced in after "return await ", so it has to be a single expression, not a statement.
    const char* call;
    Json expected;
  };
  // The first text holds a double quote and a closing script tag, which must come back unchanged.
  // The last case does not use call(), because call() turns its message into a text and this one
  // has to post an object.
  const Case cases[] = {
      {"task command with a value",
       R"(call('test_echo', {value: {text: '"</script>', list: [1, null]}}))",
       Json::parse(R"({"resolved":{"text":"\"</script>","list":[1,null]}})")},
      {"command on the user-interface thread", "call('test_sync_echo', {value: 7})",
       Json::parse(R"({"resolved":{"value":7,"window":"main"}})")},
      {"command failure",
       "call('test_fail', {code: 'not_found', message: 'Device is not paired.'})",
       Json::parse(R"({"rejected":{"code":"not_found","message":"Device is not paired."}})")},
      {"unknown command", "call('no_such_command', {})",
       Json::parse(R"({"rejected":"command no_such_command not found"})")},
      {"unreadable arguments", "call('test_fail', {code: 5, message: 'x'})",
       Json::parse(R"({"rejected":"invalid args for command test_fail: code must be a string"})")},
      {"a message that is not a text",
       "window.webkit.messageHandlers.quorvel.postMessage({op: 'invoke', cmd: 'test_echo'})"
       ".then(JSON.parse).then(r => ({rejected: r.error}))",
       Json::parse(R"({"rejected":"unreadable bridge message"})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The client's source goes in front of each script, since its const lives only as long as that
    // one script body.
    EXPECT_EQ(unordered(app.eval(std::string(client) + "return await " + c.call + ";")),
              unordered(c.expected));
  }
  // Once drawn, the panel's area shows the page instead of the black root window (drawing
  // follows the load a little later).
  const auto shot = screenshot_folder() / "panel-window.png";
  const auto w = app.window();
  // Position and size of the panel on the screen, so the black root window around it does not pull
  // the mean down.
  const std::array<int, 4> area{w["x"].get<int>(), w["y"].get<int>(), w["width"].get<int>(),
                                w["height"].get<int>()};
  // Each try takes a new picture, and one that could not be taken is not measured. The black root
  // has a brightness of about 0, so a mean above 0.1 needs the page to be drawn.
  EXPECT_TRUE(quorvel::sys::testing::eventually(
      [&] { return x_.screenshot(shot) && mean_brightness(shot, area) > 0.1; },
      std::chrono::seconds(60)));
}

TEST_F(PanelWindow, ShellEventsReachThePagesListenerWithRealArguments) {
  Quorvel app(x_, &bus_, home_.path());
  ASSERT_TRUE(app.wait_loaded());
  ASSERT_EQ(app.eval(std::string(test_listener) + "return true;"), true);
  // If this were pasted into a script without escaping, its quotes and bracket would end the call
  // and run the rest as code. It has to arrive as plain data, with the nested null and the 1.5
  // intact.
  const auto payload =
      Json::parse(R"({"quote":"'\"); alert(1); //","nested":[{"a":null}],"n":1.5})");
  EXPECT_EQ(app.request({{"op", "emit"}, {"name", "tessel-snapshot"}, {"payload", payload}}),
            Json::parse(R"({"ok":null})"));
  // Emitted without a payload, the event reaches the listener with null as its argument, as the
  // search below expects.
  EXPECT_EQ(app.request({{"op", "emit"}, {"name", "tessel-changed"}}),
            Json::parse(R"({"ok":null})"));
  // The host pushes events of its own meanwhile: ours must be there, in order.
  const auto events = unordered(app.eval("return window.__events;"));
  const auto ours =
      std::find(events.begin(), events.end(), unordered(Json::array({"tessel-snapshot", payload})));
  ASSERT_NE(ours, events.end()) << events;
  // This search starts at our first event, not at the beginning, so a "tessel-changed" recorded
  // before it does not count.
  EXPECT_NE(std::find(ours, events.end(), unordered(Json::array({"tessel-changed", nullptr}))),
            events.end())
      << events;

  // A listener that throws, and a page without one: the caller gets the failure.
  app.eval("window.__testListener = () => { throw new Error('listener broke'); }; return 1;");
  // value() gives an empty text when the reply has no "error", so an emit that wrongly succeeds
  // fails the check with the reply printed instead of throwing.
  auto failed = app.request({{"op", "emit"}, {"name", "confirm-exit"}});
  EXPECT_NE(failed.value("error", "").find("listener broke"), std::string::npos) << failed;
  // delete leaves a property that is not configurable in place, so the value is overwritten as
  // well. This comes last in the test, as no event can reach the page's listener afterwards.
  app.eval("delete window.__quorvelEmit; window.__quorvelEmit = undefined; return 1;");
  failed = app.request({{"op", "emit"}, {"name", "confirm-exit"}});
  EXPECT_NE(failed.value("error", "").find("no event listener"), std::string::npos) << failed;
}

TEST_F(PanelWindow, ThePolicyRefusesInlineScriptsAndNetworkButLoadsDataImages) {
  Quorvel app(x_, &bus_, home_.path());
  ASSERT_TRUE(app.wait_loaded());
  // The listener for violations is added before the first attempt. Nothing is expected to answer
  // on the loopback port, so a "refused" fetch or image alone would not show that the policy was
  // the cause; the recorded directives do. Repeats are dropped and the names sorted, so neither
  // the number nor the order of the events matters.
  const auto result = app.eval(R"(
    const violations = [];
    document.addEventListener('securitypolicyviolation', e => violations.push(e.violatedDirective));
    const inline = document.createElement('script');
    inline.textContent = 'window.__inlineRan = true;';
    document.body.append(inline);
    let fetched;
    try { await fetch('http://127.0.0.1:9/'); fetched = 'loaded'; } catch (e) { fetched = 'refused'; }
    const image = src => new Promise(resolve => {
      const img = new Image();
      img.onload = () => resolve('loaded ' + img.width);
      img.onerror = () => resolve('refused');
      img.src = src;
    });
    const dataImage = await image('data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==');
    const networkImage = await image('http://127.0.0.1:9/x.png');
    const styled = document.createElement('div');
    styled.style.width = '17px';
    document.body.append(styled);
    return {inline: window.__inlineRan === true, fetched, dataImage, networkImage,
            inlineStyle: styled.getBoundingClientRect().width, violations: [...new Set(violations)].sort()};
  )");
  // One directive for each refused attempt: connect-src for the fetch, img-src for the network
  // image, script-src-elem for the inline script. "loaded 1" is the data image's width of one
  // pixel. The width of 17 holds because a style set through the element's style object is not an
  // inline style to the policy.
  EXPECT_EQ(unordered(result),
            unordered(Json::parse(R"({"inline":false,"fetched":"refused","dataImage":"loaded 1",
      "networkImage":"refused","inlineStyle":17,"violations":["connect-src","img-src","script-src-elem"]})")));
}

// Asks the application for the page and its script as it would serve them, hashes the script's
// bytes here and looks for the result in the page's policy header. A policy made for other bytes
// than those served would fail.
TEST_F(PanelWindow, TheServedPolicyHoldsTheHashOfTheServedScript) {
  Quorvel app(x_, &bus_, home_.path());
  ASSERT_TRUE(app.wait_loaded());
  const auto html = app.request({{"op", "serve"}, {"path", "/index.html"}})["ok"];
  ASSERT_TRUE(html.is_object());
  EXPECT_EQ(html["contentType"], "text/html");
  const std::string policy = html["headers"]["Content-Security-Policy"];
  std::smatch script;
  // The match results point into this string, so it has to be a named one that lives until
  // script[1] has been read.
  const std::string body = html["body"];
  ASSERT_TRUE(std::regex_search(body, script, std::regex(R"re(src="(/assets/[^"]+\.js)")re")));
  const auto served = app.request({{"op", "serve"}, {"path", script[1].str()}})["ok"];
  ASSERT_TRUE(served.is_object());
  EXPECT_EQ(served["contentType"], "text/javascript");
  const std::string bytes = served["body"];
  // 0 after the first initialisation and 1 when it was already done; only -1 is a failure.
  ASSERT_GE(sodium_init(), 0);
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  // The length includes the closing zero: 32 bytes of digest make 44 base64 characters, so the
  // array has 45. The original variant, with + and / and padding, is the form browsers compute for
  // a policy's hash.
  char hash[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(hash, sizeof hash, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  EXPECT_NE(policy.find("script-src 'self' 'sha256-" + std::string(hash) + "'"), std::string::npos)
      << policy;
  // A path with no file answers null, not the index page in its place.
  EXPECT_EQ(app.request({{"op", "serve"}, {"path", "/nothing.js"}}), Json::parse(R"({"ok":null})"));
  // The page ran that script under that policy: it drew into its root element.
  EXPECT_TRUE(quorvel::sys::testing::eventually(
      [&] {
        return app.eval("return document.getElementById('root').childElementCount > 0;") == true;
      },
      std::chrono::seconds(10)));
}

TEST_F(PanelWindow, NavigationToAnotherOriginIsRefused) {
  Quorvel app(x_, &bus_, home_.path());
  ASSERT_TRUE(app.wait_loaded());
  // The mark lives in the window object, so a page that was replaced or reloaded would have lost
  // it.
  app.eval("window.__mark = 'still here'; return 1;");
  // An http address (WebKit itself keeps the secure page from it), then another origin of
  // the application's own scheme, which reaches the shell's policy and is refused there;
  // navigations are decided in order, so the first is settled once the second is.
  const auto navigate = [&](const char* uri) {
    // Returns right after the click, before the navigation is decided, which is why the outcome is
    // polled below. The address is put between single quotes and must not contain one.
    app.eval(std::string("const a = document.createElement('a'); a.href = '") + uri +
             "'; document.body.append(a); a.click(); return 1;");
  };
  navigate("http://127.0.0.1:9/elsewhere");
  navigate("quorvel://other/index.html");
  ASSERT_TRUE(quorvel::sys::testing::eventually(
      [&] { return app.window().value("refused", 0) >= 1; }, std::chrono::seconds(10)));
  const auto state = app.window();
  EXPECT_EQ(state["uri"], "quorvel://app/index.html");
  // The first load is the only one, so neither navigation went through and came back.
  EXPECT_EQ(state["loads"], 1);
  EXPECT_EQ(app.eval("return window.__mark;"), "still here");
}

TEST_F(PanelWindow, HiddenAndShownAgainThePageKeepsItsState) {
  Quorvel app(x_, &bus_, home_.path());
  ASSERT_TRUE(app.wait_loaded());
  EXPECT_TRUE(app.window()["visible"].get<bool>());
  app.eval("window.__mark = 42; return 1;");
  app.request({{"op", "hide"}});
  EXPECT_FALSE(app.window()["visible"].get<bool>());
  app.request({{"op", "show"}});
  // Taken right after the request without polling: "show" has to answer only once the window is
  // visible. One load in total means the page was kept, not loaded again.
  const auto state = app.window();
  EXPECT_TRUE(state["visible"].get<bool>());
  EXPECT_EQ(state["loads"], 1);
  EXPECT_EQ(app.eval("return window.__mark;"), 42);
}

TEST_F(PanelWindow, ExitRequestsPassTheGateOnlyWhenItLetsThem) {
  Quorvel app(x_, &bus_, home_.path(), with_arguments({"--background"}));
  ASSERT_TRUE(app.wait_loaded());
  app.eval(std::string(test_listener) + "return 1;");

  // Held back: the process stays, the panel comes up and the page is asked to confirm.
  app.process().signal(SIGTERM);
  // The host's own events ("tessel-snapshot", "tessel-changed") come and go meanwhile.
  const auto shell_events = [&] {
    // The fallback to an empty list covers a page where no event has been recorded yet.
    return app.eval(
        "return (window.__events || []).map(e => e[0]).filter(n => !n.startsWith('tessel-'));");
  };
  ASSERT_TRUE(quorvel::sys::testing::eventually([&] { return shell_events().size() == 1; },
                                                std::chrono::seconds(10)));
  EXPECT_EQ(shell_events(), Json::array({"confirm-exit"}));
  EXPECT_TRUE(app.window()["visible"].get<bool>());
  app.request({{"op", "exit"}, {"code", 7}});
  // The signal was the first request and this exit is the second, hence 2. Waiting for the count
  // shows that the request has reached the gate; without it, a process found running might only
  // not have got that far.
  ASSERT_TRUE(quorvel::sys::testing::eventually([&] {
    return app.request({{"op", "exit_requests"}})["ok"] == 2;
  }));
  EXPECT_TRUE(app.process().running());

  // Let through: the application's own request ends the process with its code.
  app.request({{"op", "allow_exit"}});
  app.request({{"op", "exit"}, {"code", 7}});
  // A code of 7 cannot be mistaken for a normal end with 0, so it shows that the request's own
  // code became the exit status.
  EXPECT_EQ(app.process().wait_for(std::chrono::seconds(20)), 7)
      << quorvel::sys::testing::read_file(app.output());
}

// The gate is opened before the signal is sent, or the signal would be held back. Status zero
// shows that the application handled SIGTERM and exited by itself, since the signal's default
// action would end it without an exit status.
TEST_F(PanelWindow, SigtermLetThroughEndsTheProcessWithStatusZero) {
  Quorvel app(x_, &bus_, home_.path(), with_arguments({"--background"}));
  ASSERT_TRUE(app.wait_loaded());
  app.request({{"op", "allow_exit"}});
  app.process().signal(SIGTERM);
  EXPECT_EQ(app.process().wait_for(std::chrono::seconds(20)), 0);
}

}  // namespace
}  // namespace agent_tessel_desktop_lib::testing
