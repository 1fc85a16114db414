/*
 * Pins down which JSON texts body<T>() turns into a typed request. A body may come as an object
 * with exactly the type's fields, in any order, or as an array of their values in the type's own
 * order, and the values must be strings. Whatever breaks these rules gives one and the same error,
 * so a caller learns nothing about which rule failed. The tests go from accepted forms through a
 * table of refusals to the differences between body types.
 */
#include <gtest/gtest.h>

#include "agentd/network/rpc_bodies.hpp"

namespace agentd::network {
namespace {

TEST(RpcBodies, ObjectWithExactlyTheFieldsOrTheirValuesInOrderIsRead) {
  const char* accepted[] = {
      R"({"operation_id":"op","agent_id":"codex","cwd":"/w"})",
      R"({"cwd":"/w","operation_id":"op","agent_id":"codex"})",
      R"(["op","codex","/w"])",
      " \t\r\n{\"operation_id\":\"op\",\"agent_id\":\"codex\",\"cwd\":\"/w\"} \t\r\n",
      "[\"op\",\"codex\",\"/w\"]\r\n",
      R"({"operation_id":"op","agent\u005fid":"codex","cwd":"\/w"})",
  };
  for (const char* text : accepted) {
    auto start = body<StartBody>(text);
    ASSERT_TRUE(start) << text;
    EXPECT_EQ(start->operation_id, "op") << text;
    EXPECT_EQ(start->agent_id, "codex") << text;
    EXPECT_EQ(start->cwd, "/w") << text;
  }
  // An empty string is still a string: the parser checks presence and type, and leaves the meaning
  // of an empty id to others.
  auto empty_values = body<ProcessBody>(R"({"process_id":"","generation":""})");
  ASSERT_TRUE(empty_values);
  EXPECT_EQ(empty_values->process_id, "");
}

TEST(RpcBodies, EveryBrokenRuleGivesInvalidParameters) {
  const struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"whitespace only", "  "},
      {"not JSON", "op codex /w"},
      {"missing member", R"({"operation_id":"op","agent_id":"codex"})"},
      {"extra member", R"({"operation_id":"op","agent_id":"codex","cwd":"/w","x":"y"})"},
      {"member twice", R"({"operation_id":"op","agent_id":"codex","cwd":"/w","cwd":"/v"})"},
      {"member of another case", R"({"operation_id":"op","agent_id":"codex","CWD":"/w"})"},
      {"number value", R"({"operation_id":"op","agent_id":"codex","cwd":7})"},
      {"null value", R"({"operation_id":"op","agent_id":"codex","cwd":null})"},
      {"object value", R"({"operation_id":"op","agent_id":"codex","cwd":{}})"},
      {"text after the object", R"({"operation_id":"op","agent_id":"codex","cwd":"/w"} x)"},
      {"second object after it", R"({"operation_id":"op","agent_id":"codex","cwd":"/w"}{})"},
      {"array too short", R"(["op","codex"])"},
      {"array too long", R"(["op","codex","/w","x"])"},
      {"array with a number", R"(["op","codex",1])"},
      {"string", R"("op")"},
      {"null", "null"},
      {"ill-formed UTF-8", "{\"operation_id\":\"op\xff\",\"agent_id\":\"codex\",\"cwd\":\"/w\"}"},
      {"unclosed", R"({"operation_id":"op","agent_id":"codex","cwd":"/w")"},
      {"text after a NUL byte", std::string(R"(["op","codex","/w"])") + '\0' + "x"},
      {"form feed after the object",
       "{\"operation_id\":\"op\",\"agent_id\":\"codex\",\"cwd\":\"/w\"}\f"},
      {"vertical tab after the object",
       "{\"operation_id\":\"op\",\"agent_id\":\"codex\",\"cwd\":\"/w\"}\v"},
      {"no-break space after the object",
       "{\"operation_id\":\"op\",\"agent_id\":\"codex\",\"cwd\":\"/w\"}\xc2\xa0"},
      {"NUL after the object",
       std::string("{\"operation_id\":\"op\",\"agent_id\":\"codex\",\"cwd\":\"/w\"}\0", 52)},
      {"form feed before the object",
       "\f{\"operation_id\":\"op\",\"agent_id\":\"codex\",\"cwd\":\"/w\"}"},
      {"byte order mark before the object",
       "\xef\xbb\xbf{\"operation_id\":\"op\",\"agent_id\":\"codex\",\"cwd\":\"/w\"}"},
      {"comment after the object",
       R"({"operation_id":"op","agent_id":"codex","cwd":"/w"} /* c */)"},
      {"member twice through an escape",
       R"({"operation_id":"op","agent_id":"codex","cwd":"/w","c\u0077d":"/v"})"},
      {"boolean value", R"({"operation_id":"op","agent_id":"codex","cwd":true})"},
      {"array value", R"({"operation_id":"op","agent_id":"codex","cwd":["/w"]})"},
      {"lone surrogate escape", R"({"operation_id":"op","agent_id":"codex","cwd":"\ud800"})"},
      {"empty array", "[]"},
      {"array with null", R"(["op","codex",null])"},
      {"array with an array", R"(["op","codex",["/w"]])"},
      {"array with an object", R"(["op","codex",{"cwd":"/w"}])"},
      {"text after the array", R"(["op","codex","/w"],)"},
      {"the object inside an array", R"([{"operation_id":"op","agent_id":"codex","cwd":"/w"}])"},
  };
  for (const auto& c : cases) {
    auto start = body<StartBody>(c.text);
    // Stops at the first text that is wrongly accepted, since there is no error to read from it;
    // the case's name tells which one it was.
    ASSERT_FALSE(start) << c.name;
    EXPECT_EQ(start.error().code, "invalid_params") << c.name;
    EXPECT_EQ(start.error().message, "Invalid request parameters.") << c.name;
  }
}

TEST(RpcBodies, EachBodyNamesItsOwnFields) {
  EXPECT_TRUE(body<StopBody>(R"({"operation_id":"o","process_id":"p","generation":"g"})"));
  // This is a valid StartBody with three string fields, just as StopBody has, so the refusal rests
  // on the names and not on the number of fields.
  EXPECT_FALSE(body<StopBody>(R"({"operation_id":"o","agent_id":"a","cwd":"c"})"));
  EXPECT_TRUE(body<AgentProjectsBody>(R"({"agent_id":"codex"})"));
  EXPECT_TRUE(body<AgentProjectsBody>(R"(["codex"])"));
  EXPECT_FALSE(body<ThreadMessagesBody>(R"({"agent_id":"codex"})"));
  // An array carries no names: the position alone makes "t1" the thread_id, so reordering a body's
  // fields would change what such requests mean.
  auto thread = body<ThreadMessagesBody>(R"(["codex","t1"])");
  ASSERT_TRUE(thread);
  EXPECT_EQ(thread->thread_id, "t1");
}

// With a single field it would be easy to take a bare string or a nested array for the value. The
// wrapper is still required: ["codex"] is read, while "codex" and [["codex"]] are refused.
TEST(RpcBodies, OneFieldBodyTakesOnlyItsOneStringValue) {
  const char* refused[] = {
      "[]",
      R"([["codex"]])",
      R"([{"agent_id":"codex"}])",
      R"(["codex","t1"])",
      R"({"agent_id":"codex","thread_id":"t1"})",
      R"({})",
      R"("codex")",
      R"({"agent_id":["codex"]})",
  };
  for (const char* text : refused) {
    auto agent = body<AgentProjectsBody>(text);
    ASSERT_FALSE(agent) << text;
    EXPECT_EQ(agent.error().message, "Invalid request parameters.") << text;
  }
  // One empty string counts as a value, unlike the empty array above, which has none.
  auto empty = body<AgentProjectsBody>(R"([""])");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->agent_id, "");
}

}  // namespace
}  // namespace agentd::network
