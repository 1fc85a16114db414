/*
 * Pins the bridge's text format from both sides. A table of messages goes through
 * parse_invocation, which must give the expected command and args or the exact refusal text; the
 * reply builders are then compared with complete JSON strings, so a change in member order,
 * spacing or escaping fails here.
 */
#include "agent_tessel_desktop_lib/bridge/envelope.hpp"

#include <gtest/gtest.h>

namespace agent_tessel_desktop_lib::bridge {
namespace {

// A null command selects the refusal branch, which reads error and leaves args unused; otherwise
// args must be set.
struct ParseCase {
  const char* name;
  const char* text;
  const char* command;  // nullptr: refused
  const char* args;     // expected args, compact
  const char* error;    // expected framework text when refused
};

TEST(BridgeEnvelope, ReadsOnlyTheInvokeShape) {
  const ParseCase cases[] = {
      {"with args", R"({"op":"invoke","cmd":"set_autostart","args":{"enabled":true}})",
       "set_autostart", R"({"enabled":true})", nullptr},
      {"without args", R"({"op":"invoke","cmd":"get_snapshot"})", "get_snapshot", "{}", nullptr},
      {"null args", R"({"op":"invoke","cmd":"get_snapshot","args":null})", "get_snapshot", "{}",
       nullptr},
      {"args not an object", R"({"op":"invoke","cmd":"x","args":[1]})", nullptr, nullptr,
       "invalid args for command x: args must be an object"},
      {"another op", R"({"op":"listen","cmd":"x"})", nullptr, nullptr, "unreadable bridge message"},
      {"no op", R"({"cmd":"x"})", nullptr, nullptr, "unreadable bridge message"},
      {"command not a string", R"({"op":"invoke","cmd":7})", nullptr, nullptr,
       "unreadable bridge message"},
      {"repeated key", R"({"op":"invoke","cmd":"a","cmd":"b"})", nullptr, nullptr,
       "unreadable bridge message"},
      {"not JSON", "invoke get_snapshot", nullptr, nullptr, "unreadable bridge message"},
      {"a JSON string", R"("{\"op\":\"invoke\"}")", nullptr, nullptr, "unreadable bridge message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse_invocation(c.text);
    if (c.command) {
      // ASSERT leaves the test at the first wrong outcome, before an empty result could be
      // dereferenced.
      ASSERT_TRUE(parsed.has_value()) << parsed.error().text;
      EXPECT_EQ(parsed->command, c.command);
      // Comparing compact text shows that left-out and null args both come back as "{}".
      EXPECT_EQ(quorvel::json::dump_compact(parsed->args), c.args);
    } else {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().text, c.error);
    }
  }
}

TEST(BridgeEnvelope, RepliesAreTheThreeEnvelopes) {
  EXPECT_EQ(value_reply(Json(nullptr)), R"({"ok":true,"value":null})");
  Json status = Json::object();
  status["enabled"] = false;
  EXPECT_EQ(value_reply(status), R"({"ok":true,"value":{"enabled":false}})");
  EXPECT_EQ(error_reply(agentd::types::TesselError::create("native_error", "无法隐藏面板。")),
            R"({"ok":false,"error":{"code":"native_error","message":"无法隐藏面板。"}})");
  EXPECT_EQ(framework_reply(unknown_command("frobnicate")),
            R"({"ok":false,"error":"command frobnicate not found"})");
  // A quote in a command name stays inside the JSON string.
  EXPECT_EQ(framework_reply(unknown_command("a\"b")),
            R"({"ok":false,"error":"command a\"b not found"})");
}

}  // namespace
}  // namespace agent_tessel_desktop_lib::bridge
