/*
 * Pins the JSON text of a record and the rules for reading one back. The written form is compared
 * as a whole string, so key order, spacing and nulls all count.
 */
#include "agent_adapters/agent_info.hpp"

#include <gtest/gtest.h>

namespace agent_adapters {
namespace {

TEST(AgentInfoJson, NotFoundRecordHasAllSevenKeysInOrder) {
  // Status and validation are left untouched, so the expected text also pins their defaults,
  // "not_found" and "unverified".
  AgentInfo info;
  info.id = "claude";
  info.name = "Claude Code";
  info.diagnostic = "Executable not found; install the CLI and refresh.";
  EXPECT_EQ(to_json_text(info),
            R"({"id":"claude","name":"Claude Code","version":null,"status":"not_found",)"
            R"("validation":"unverified","capabilities":[],)"
            R"("diagnostic":"Executable not found; install the CLI and refresh."})");
}

TEST(AgentInfoJson, ReadsKeysInAnyOrderAndRefusesBrokenRecords) {
  // The text leaves out diagnostic, which must read as absent, and carries an unknown key, which
  // must be ignored.
  auto read = agent_info_from_json_text(
      R"({"capabilities":["stdio"],"validation":"verified","status":"available",)"
      R"("name":"Codex CLI","id":"codex","version":"codex-cli 0.165.0","extra":1})");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->version, "codex-cli 0.165.0");
  EXPECT_EQ(read->diagnostic, std::nullopt);
  EXPECT_EQ(read->capabilities, std::vector<std::string>{"stdio"});

  // Each text breaks one rule: a missing key, a duplicate key, a wrong type, a wrong type inside
  // the list, and a wrong type for an optional key.
  const char* broken[] = {
      R"({"name":"n","status":"s","validation":"v","capabilities":[]})",  // no id
      R"({"id":"a","id":"b","name":"n","status":"s","validation":"v","capabilities":[]})",
      R"({"id":1,"name":"n","status":"s","validation":"v","capabilities":[]})",
      R"({"id":"a","name":"n","status":"s","validation":"v","capabilities":[1]})",
      R"({"id":"a","name":"n","status":"s","validation":"v","capabilities":[],"version":2})",
  };
  for (const char* text : broken) EXPECT_FALSE(agent_info_from_json_text(text)) << text;
}

}  // namespace
}  // namespace agent_adapters
