#pragma once
// A daemon in a temporary folder on a small runtime, with a manual clock.

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <memory>
#include <random>
#include <source_location>
#include <string_view>

#include "agentd/daemon/daemon.hpp"
#include "quorvel/rt/clock.hpp"
#include "quorvel/rt/runtime.hpp"
#include "quorvel/sys/bounded_wait.hpp"
#include "quorvel/sys/testing.hpp"

namespace agentd::testing {

class DaemonTest : public ::testing::Test {
 protected:
  // Stops what still runs and lets every supervisor record its end before the
  // runtime goes.
  void TearDown() override {
    if (daemon_) (void)await(daemon_->shutdown());
    daemon_.reset();
    runtime_.reset();
  }

  std::filesystem::path data_folder() const { return folder_ / "data"; }

  types::Result<std::shared_ptr<Daemon>> open(std::vector<agent_adapters::AdapterSpec> specs = {}) {
    return Daemon::open_inner(data_folder(), std::move(specs), agent_specs_,
                              DaemonRuntime{runtime_->executor(), daemon_clock_, environment_,
                                            blocking_pool_, daemon_random_, daemon_reactors_});
  }
  Daemon& daemon() {
    if (!daemon_) {
      auto opened = open(specs_);
      EXPECT_TRUE(opened) << (opened ? "" : opened.error().message);
      daemon_ = std::move(*opened);
    }
    return *daemon_;
  }

  // Runs a daemon coroutine on a strand of the runtime and waits for its result. (A
  // coroutine whose waits race each other must not resume on two threads at once.) A
  // task that has not ended within `limit` fails the test, saying `what` did not happen.
  template <class T>
  T await(quorvel::rt::Task<T> task, std::string_view what = "the end of the awaited task",
          std::chrono::milliseconds limit = quorvel::sys::testing::kLongestWait,
          const std::source_location& where = std::source_location::current()) {
    return quorvel::sys::testing::get_within(
        asio::co_spawn(asio::make_strand(runtime_->executor()), std::move(task), asio::use_future),
        what, limit, where);
  }

  quorvel::sys::testing::TempFolder temp_;
  std::filesystem::path folder_ = temp_.path();
  std::vector<agent_adapters::AdapterSpec> specs_;
  AgentSpecs agent_specs_ = AgentSpecs::as_given;
  quorvel::sys::Environment environment_ = quorvel::sys::Environment::current();
  quorvel::rt::ManualClock clock_;
  // The daemon's clock (the manual one unless a test chooses the real one) and its
  // blocking pool (none unless a test gives one).
  quorvel::rt::Clock* daemon_clock_ = &clock_;
  asio::thread_pool* blocking_pool_ = nullptr;
  // The source of its tokens and UUIDs (the kernel's unless a test fixes it).
  quorvel::rt::RandomSource* daemon_random_ = &quorvel::rt::system_random();
  // The reactors devices are placed on (none unless a test gives them; they must outlive
  // the daemon's tasks).
  quorvel::rt::Reactors* daemon_reactors_ = nullptr;
  std::unique_ptr<quorvel::rt::Runtime> runtime_ = std::make_unique<quorvel::rt::Runtime>(2, 1);
  std::shared_ptr<Daemon> daemon_;
};

// Drains a receiver's queued events by name.
inline std::vector<std::string> event_names(EventReceiver& receiver) {
  std::vector<std::string> names;
  while (auto received = receiver.try_receive()) {
    if (received->kind == ReceivedEvent::Kind::event) names.push_back(received->event.name);
  }
  return names;
}

}  // namespace agentd::testing
