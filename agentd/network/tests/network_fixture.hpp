/*
 * Builds the surroundings for tests that need agent tools and device permissions. SetUp runs the
 * base setup first because folder_ and runtime_ come from it, then lays out the folders, tools and
 * history files and derives the environment and agent specs. The grants come last, once the
 * members that describe the agents are set.
 */
#pragma once
// A daemon in a temporary folder with fake codex and claude tools, a home folder holding
// a little agent history, three granted devices and one never paired.

#include <filesystem>
#include <string>
#include <vector>

#include "agent_adapters/production_specs.hpp"
#include "agentd/store/store.hpp"
#include "daemon_fixture.hpp"
#include "quorvel/sys/fake_tools.hpp"
#include "quorvel/sys/testing.hpp"

namespace agentd::network::testing {

// Devices of the fixture, by what they hold.
inline const std::string kOperator = std::string(64, 'a');     // "session", "view"
inline const std::string kViewer = std::string(64, 'b');       // "view"
inline const std::string kSessionOnly = std::string(64, 'c');  // "session"
inline const std::string kStranger = std::string(64, 'd');     // never paired

class NetworkTest : public agentd::testing::DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    bin_ = folder_ / "bin";
    home_ = folder_ / "home";
    work_ = folder_ / "work";
    std::filesystem::create_directories(bin_);
    std::filesystem::create_directories(home_);
    std::filesystem::create_directories(work_);
    // codex_body_ is read here, so a derived fixture that wants another body must assign it before
    // this SetUp runs.
    quorvel::sys::testing::write_fake_tool(bin_, "codex", "codex-cli 0.165.0", codex_body_);
    quorvel::sys::testing::write_fake_tool(bin_, "claude", "2.0.0 (Claude Code)");
    write_history();
    environment_ = quorvel::sys::testing::fake_environment(bin_, home_);
    agent_specs_ = AgentSpecs::from_environment;
    specs_ = production_specs(environment_);
    blocking_pool_ = &runtime_->blocking_pool();
    grant(kOperator, {"session", "view"});
    grant(kViewer, {"view"});
    grant(kSessionOnly, {"session"});
  }

  // A failed ASSERT returns from this helper alone: SetUp goes on with the next grant, though the
  // test is already marked failed.
  void grant(const std::string& device, std::vector<std::string> permissions) {
    ASSERT_TRUE(daemon().store().grant(device, "Device", permissions));
  }

  void write_home_file(const std::filesystem::path& relative, const std::string& text) {
    std::filesystem::create_directories((home_ / relative).parent_path());
    quorvel::sys::testing::write_file(home_ / relative, text);
  }

  // The project folder's name is the cwd with its slashes turned into dashes: "/w/app" gives
  // "-w-app". The o3 model has no display_name, so readers of the cache also meet an entry without
  // one.
  void write_history() {
    write_home_file(".codex/models_cache.json",
                    R"({"models":[{"slug":"gpt-5","display_name":"GPT-5"},{"slug":"o3"}]})");
    write_home_file(
        ".claude/projects/-w-app/thread-1.jsonl",
        R"({"type":"summary","cwd":"/w/app"})"
        "\n"
        R"({"type":"user","timestamp":"2024-01-01T00:00:00Z","message":{"content":"hello"}})"
        "\n");
  }

  std::filesystem::path bin_;
  std::filesystem::path home_;
  std::filesystem::path work_;
  std::string codex_body_ = "exec cat\n";
};

}  // namespace agentd::network::testing
