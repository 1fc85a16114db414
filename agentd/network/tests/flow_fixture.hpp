#pragma once
// A daemon in a temporary folder with a manual clock, and one peer stream as an in-memory
// duplex: the host's halves go to the flow under test, the test plays the device.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "agent_adapters/production_specs.hpp"
#include "agentd/daemon/daemon.hpp"
#include "agentd/network/stream_halves.hpp"
#include "agentd/store/store.hpp"
#include "quorvel/rt/clock.hpp"
#include "quorvel/rt/runtime.hpp"
#include "quorvel/sys/bounded_wait.hpp"
#include "quorvel/sys/fake_tools.hpp"
#include "quorvel/sys/testing.hpp"
#include "wyr_protocol/memory_stream.hpp"

namespace agentd::network::testing {

using namespace std::chrono_literals;
using quorvel::rt::Task;
using types::Result;
using types::TesselError;
using wyr_protocol::Frame;
using wyr_protocol::MemoryStream;

// The two ends of one stream and the host's adapters over its end.
struct Duplex {
  explicit Duplex(std::size_t capacity = 64 * 1024)
      : ends(wyr_protocol::make_memory_duplex(capacity)) {}
  std::pair<MemoryStream, MemoryStream> ends;
  SendHalfOver<MemoryStream> send{ends.first};
  ReceiveHalfOver<MemoryStream> receive_half{ends.first};
  FrameReceiver receive{receive_half};
  wyr_protocol::FrameReader<MemoryStream> device_reader{ends.second};
  MemoryStream& device() { return ends.second; }
};

// Members are public: table-driven cases reach them through a fixture reference.
class FlowTest : public ::testing::Test {
 public:
  void SetUp() override {
    bin_ = folder_ / "bin";
    work_ = folder_ / "work";
    std::filesystem::create_directories(bin_);
    std::filesystem::create_directories(work_);
    std::filesystem::create_directories(folder_ / "home");
    environment_ = quorvel::sys::testing::fake_environment(bin_, folder_ / "home");
  }
  // Stops what still runs and lets every supervisor record its end before the runtime goes.
  void TearDown() override {
    if (daemon_) (void)await(daemon_->shutdown());
    daemon_.reset();
    runtime_.reset();
  }

  Daemon& daemon() {
    if (!daemon_) {
      auto opened = Daemon::open_inner(folder_ / "data", production_specs(environment_),
                                       AgentSpecs::from_environment,
                                       DaemonRuntime{runtime_->executor(), &clock_, environment_});
      EXPECT_TRUE(opened) << (opened ? "" : opened.error().message);
      daemon_ = std::move(*opened);
    }
    return *daemon_;
  }
  std::shared_ptr<Daemon> daemon_handle() {
    daemon();
    return daemon_;
  }

  // Runs a task on a strand of its own: its waits race each other.
  template <class T>
  std::future<T> start(Task<T> task) {
    return asio::co_spawn(asio::make_strand(runtime_->executor()), std::move(task),
                          asio::use_future);
  }
  template <class T>
  T await(Task<T> task, std::string_view what = "the end of the awaited task",
          const std::source_location& where = std::source_location::current()) {
    return quorvel::sys::testing::get_within(start(std::move(task)), what,
                                             quorvel::sys::testing::kLongestWait, where);
  }

  // The device's side of a stream.
  void send(Duplex& stream, const Frame& frame) {
    ASSERT_FALSE(await(stream.device().write_all(*frame.encode(wyr_protocol::kMaxFrameBytes))));
  }
  void send_bytes(Duplex& stream, std::string bytes) {
    ASSERT_FALSE(await(stream.device().write_all(std::move(bytes))));
  }
  // Whether the host wrote bytes that the device has not read. Once a flow has ended it
  // writes nothing more, so this tells at once what a timed receive would after a wait.
  static bool host_wrote_unread(Duplex& stream) { return stream.ends.first.unread_by_peer() != 0; }

  // The host's next frame; nullopt when none came within `limit` of real time (the
  // abandoned read keeps its partial frame, so a later call may still take it).
  std::optional<Frame> receive(Duplex& stream, std::chrono::milliseconds limit = 10s) {
    auto reading = [](Duplex& stream, quorvel::rt::Clock& clock,
                      std::chrono::milliseconds limit) -> Task<std::optional<Frame>> {
      auto read = stream.device_reader.read_frame(wyr_protocol::kMaxFrameBytes);
      auto frame = co_await quorvel::rt::with_timeout(clock, limit, std::move(read));
      if (!frame || !*frame) co_return std::nullopt;
      co_return std::move(**frame);
    };
    return await(reading(stream, quorvel::rt::steady_clock(), limit));
  }

  // Waits for `future` in real time while moving the manual clock on by `step`.
  template <class T>
  bool ready_while_advancing(std::future<T>& future, std::chrono::milliseconds limit,
                             std::chrono::milliseconds step) {
    for (auto moved = 0ms; moved < limit; moved += step) {
      if (future.wait_for(10ms) == std::future_status::ready) return true;
      clock_.advance(step);
    }
    return future.wait_for(2s) == std::future_status::ready;
  }

  quorvel::sys::testing::TempFolder temp_;
  std::filesystem::path folder_ = temp_.path();
  std::filesystem::path bin_;
  std::filesystem::path work_;
  quorvel::sys::Environment environment_;
  quorvel::rt::ManualClock clock_;
  std::unique_ptr<quorvel::rt::Runtime> runtime_ = std::make_unique<quorvel::rt::Runtime>(2, 1);
  std::shared_ptr<Daemon> daemon_;
};

}  // namespace agentd::network::testing
