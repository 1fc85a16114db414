#pragma once
// A process manager over a real store in a temporary folder, with fake agents as small
// shell scripts and every change report recorded.

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "agentd/process/process_manager.hpp"
#include "quorvel/rt/runtime.hpp"
#include "quorvel/sys/bounded_wait.hpp"
#include "quorvel/sys/syscall.hpp"
#include "quorvel/sys/testing.hpp"

namespace agentd::process::testing {

using namespace std::chrono_literals;
using quorvel::sys::testing::eventually;
using quorvel::sys::testing::live_group_members;
using quorvel::sys::testing::process_alive;
using quorvel::sys::testing::TempFolder;
using quorvel::sys::testing::wait_for_pid_file;
using quorvel::sys::testing::write_script;

inline constexpr const char* kOwner = "device-one";

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    quorvel::sys::ignore_sigpipe();
    auto opened = store::Store::open(root_ / "host.sqlite3");
    ASSERT_TRUE(opened);
    store_ = *opened;
    const std::vector<std::string> all = {"approval", "session", "task", "view"};
    ASSERT_TRUE(store_->grant(kOwner, "Phone", all));
    make_manager();
  }
  // Every supervisor runs to its end, its end recorded, before the runtime goes: no task
  // is cut off.
  void TearDown() override {
    if (manager_) {
      (void)block_on(manager_->shutdown());
      manager_.reset();
    }
    EXPECT_TRUE(runtime_.drain(10000ms)) << "a task of the manager never ended";
    std::lock_guard lock(events_mutex_);
    std::size_t started = 0, ended = 0;
    for (const auto& event : events_) {
      if (event.state == "running") ++started;
      if (event.state == "exited" || event.state == "failed") ++ended;
    }
    EXPECT_GE(ended, started) << "a process whose end was never recorded";
  }

  // `random` must outlive the manager.
  void make_manager(quorvel::rt::Clock* clock = &quorvel::rt::steady_clock(),
                    quorvel::rt::RandomSource* random = &quorvel::rt::system_random()) {
    ProcessManagerOptions options;
    options.environment.set("PATH", "/usr/bin:/bin");
    options.environment.set("HOME", (root_ / "home").string());
    options.clock = clock;
    options.random = random;
    manager_ = std::make_unique<ProcessManager>(
        runtime_.executor(), store_, state_lock_,
        [this](const types::ProcessInfo& info) {
          std::lock_guard lock(events_mutex_);
          events_.push_back(info);
        },
        std::move(options));
  }

  agent_adapters::AdapterSpec agent(const std::string& body, std::vector<std::string> args = {}) {
    auto path = write_script(root_ / "bin" / ("agent" + std::to_string(++agents_)), body);
    return agent_adapters::AdapterSpec{"mirel", "Mirel", path, std::move(args), std::nullopt};
  }

  types::ProcessInfo start(const agent_adapters::AdapterSpec& spec) {
    auto started = manager_->start(spec, kOwner, root_.path());
    EXPECT_TRUE(started) << (started ? "" : started.error().message);
    return started ? *started : types::ProcessInfo{};
  }

  template <class T>
  T block_on(quorvel::rt::Task<T> task) {
    return quorvel::sys::testing::get_within(
        asio::co_spawn(runtime_.executor(), std::move(task), asio::use_future), "the task's end");
  }

  types::Result<types::ProcessInfo> stop(const types::ProcessInfo& info) {
    return block_on(manager_->stop(info.process_id, info.generation));
  }

  // The record once it has reached a final state (or as it is after `limit`).
  types::ProcessInfo wait_finished(const types::ProcessInfo& info,
                                   std::chrono::milliseconds limit = 5000ms) {
    types::ProcessInfo now;
    eventually(
        [&] {
          now = *manager_->get(info.process_id, info.generation);
          return now.state == "exited" || now.state == "failed";
        },
        limit);
    return now;
  }

  // Taking the state lock first: a change seen in a record has been reported by then.
  std::vector<std::string> event_states(const std::string& process_id) {
    std::lock_guard state(*state_lock_);
    std::lock_guard lock(events_mutex_);
    std::vector<std::string> states;
    for (const auto& event : events_) {
      if (event.process_id == process_id) states.push_back(event.state);
    }
    return states;
  }

  std::filesystem::path file(const std::string& name) { return root_ / name; }

  TempFolder root_;
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<std::mutex> state_lock_ = std::make_shared<std::mutex>();
  std::mutex events_mutex_;
  std::vector<types::ProcessInfo> events_;
  std::unique_ptr<ProcessManager> manager_;
  int agents_ = 0;
  // Last, so it ends first: supervisors still running report into the members above.
  quorvel::rt::Runtime runtime_{2, 1};
};

}  // namespace agentd::process::testing
