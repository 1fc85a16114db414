#pragma once
// The shell state on a small runtime with a real keyring (items of the test's own), a data
// folder in a temporary folder, a recorder standing in for the page and a capture of the
// runtime's log lines.

#include <gtest/gtest.h>

#include <unistd.h>

#include <spdlog/sinks/ostream_sink.h>
#include <uuid/uuid.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "agent_tessel_desktop_lib/runtime/app_state.hpp"
#include "agent_tessel_desktop_lib/runtime/initialize.hpp"
#include "agent_tessel_desktop_lib/runtime/log.hpp"
#include "quorvel/log/sinks.hpp"
#include "quorvel/rt/reactors.hpp"
#include "quorvel/rt/runtime.hpp"
#include "quorvel/sys/child.hpp"
#include "quorvel/sys/testing.hpp"

namespace agent_tessel_desktop_lib::runtime::testing {

using quorvel::json::Json;

inline std::string unique_name(const std::string& prefix) {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return prefix + text;
}

// The page: every event in arrival order, with waits that end when an event is there.
class EventRecorder {
 public:
  std::expected<void, std::string> operator()(std::string_view name, const Json& payload) {
    {
      std::lock_guard lock(mutex_);
      if (refusing_) {
        ++refused_;
        changed_.notify_all();
        return std::unexpected(std::string("page not loaded"));
      }
      events_.emplace_back(std::string(name), payload);
    }
    changed_.notify_all();
    return {};
  }

  std::size_t count(const std::string& name) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& event : events_) n += event.first == name;
    return n;
  }
  std::vector<std::pair<std::string, Json>> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // The first event named `name` from position `from` on that satisfies `wanted`, waiting
  // up to `limit` for it.
  std::optional<Json> wait_for(const std::string& name,
                               std::function<bool(const Json&)> wanted = {}, std::size_t from = 0,
                               std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    std::optional<Json> found;
    changed_.wait_for(lock, limit, [&] {
      for (std::size_t i = from; i < events_.size(); ++i) {
        if (events_[i].first == name && (!wanted || wanted(events_[i].second))) {
          found = events_[i].second;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return events_.size();
  }
  // Waits until an emit was refused.
  bool wait_refused(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return refused_ > 0; });
  }
  void set_refusing(bool refusing) {
    std::lock_guard lock(mutex_);
    refusing_ = refusing;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, Json>> events_;
  bool refusing_ = false;
  std::size_t refused_ = 0;
};

class ShellTest : public ::testing::Test {
 protected:
  ShellTest() {
    log_sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_text_);
    log_sink_->set_pattern("%l %v");
    log_registration_ =
        quorvel::log::add_sink(log_sink_, {std::string(kLogTarget), quorvel::log::Level::info});
    services_.executor = runtime_->executor();
    services_.blocking_pool = &runtime_->blocking_pool();
    services_.reactors = reactors_.get();
    services_.keychain = quorvel::keychain::make_system_keychain();
    services_.data_folder = [folder = data_folder()] { return std::optional(folder); };
    services_.log_folder = [folder = temp_.path() / "logs"] { return std::optional(folder); };
    services_.emit = [recorder = recorder_](std::string_view name, const Json& payload) {
      return (*recorder)(name, payload);
    };
    services_.agent_specs = [](const quorvel::sys::Environment&) {
      return std::vector<agent_adapters::AdapterSpec>{};
    };
    services_.identity_service = unique_name("dev.agent-tessel.test.identity.");
    services_.relay_service = unique_name("dev.agent-tessel.test.relay.");
    // An unroutable probe: the invitation's pair URLs then hold the loopback one alone.
    services_.pair_route_probe = asio::ip::address_v4::loopback();
  }

  ~ShellTest() override {
    if (state_) {
      await(stop_services());
      state_.reset();
    }
    (void)reactors_->drain_until(std::chrono::steady_clock::now() + std::chrono::seconds(15));
    runtime_->drain(std::chrono::seconds(15));
    reactors_.reset();
    runtime_.reset();
    log_registration_.remove();
  }

  std::filesystem::path data_folder() const { return temp_.path() / "data"; }

  AppState& state() {
    if (!state_) state_ = AppState::create(services_);
    return *state_;
  }
  std::shared_ptr<AppState> state_handle() {
    state();
    return state_;
  }

  // Runs a coroutine on a strand of its own and waits for its result.
  template <class T>
  T await(quorvel::rt::Task<T> task) {
    return asio::co_spawn(asio::make_strand(runtime_->executor()), std::move(task),
                          asio::use_future)
        .get();
  }

  void initialize_now() { await(initialize(state())); }

  // Plants the relay settings item as another program would have written it.
  void plant_relay_item(const std::string& text) {
    ASSERT_TRUE(services_.keychain->store(services_.relay_service, services_.relay_account,
                                          quorvel::keychain::Bytes(text.begin(), text.end())));
  }
  std::optional<std::string> relay_item_text() {
    auto data = services_.keychain->read(services_.relay_service, services_.relay_account);
    if (!data) return std::nullopt;
    return std::string(data->begin(), data->end());
  }

  // Holds the data folder's lock from another process until the handle goes.
  std::unique_ptr<quorvel::sys::Child> hold_folder_lock() {
    std::filesystem::create_directories(data_folder());
    quorvel::sys::Command command;
    command.program = "/usr/bin/flock";
    command.args = {"-o", (data_folder() / "host.lock").string(), "sh", "-c",
                    "echo held; exec cat"};
    command.environment = quorvel::sys::Environment::current();
    command.stdin_mode = quorvel::sys::Stdio::Pipe;
    command.stdout_mode = quorvel::sys::Stdio::Pipe;
    auto child = quorvel::sys::spawn(runtime_->executor(), command);
    if (!child) {
      ADD_FAILURE() << "flock did not start";
      return nullptr;
    }
    char buffer[16];
    EXPECT_GT(::read((*child)->stdout_pipe.get(), buffer, sizeof buffer), 0);
    return std::move(*child);
  }

  std::string log_text() {
    log_sink_->flush();
    return log_text_.str();
  }

  agentd::types::Snapshot snapshot() {
    auto daemon = state().daemon();
    EXPECT_TRUE(daemon);
    return await(daemon->snapshot()).value();
  }

  // What the shutdown would stop, so that nothing runs on when the runtime goes.
  quorvel::rt::Task<> stop_services() {
    auto listeners = state_->stop_pair_listeners();
    co_await std::move(listeners);
    auto slot = co_await state_->network.lock.lock();
    if (state_->network.value) {
      auto server = std::move(*state_->network.value);
      state_->network.value.reset();
      auto stopping = agentd::network::NetworkServer::shutdown(std::move(server));
      co_await std::move(stopping);
    }
  }

  quorvel::sys::testing::TempFolder temp_;
  // For tests that move time themselves (services_.clock = &manual_clock_).
  quorvel::rt::ManualClock manual_clock_;
  std::unique_ptr<quorvel::rt::Runtime> runtime_ = std::make_unique<quorvel::rt::Runtime>(2, 2);
  // A device's connections and agents run here, as in the application.
  std::unique_ptr<quorvel::rt::Reactors> reactors_ =
      std::make_unique<quorvel::rt::Reactors>(2, runtime_->executor());
  std::shared_ptr<EventRecorder> recorder_ = std::make_shared<EventRecorder>();
  ShellServices services_;
  std::shared_ptr<AppState> state_;
  std::ostringstream log_text_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> log_sink_;
  quorvel::log::SinkRegistration log_registration_;
};

}  // namespace agent_tessel_desktop_lib::runtime::testing
