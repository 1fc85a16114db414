// The routing-socket task when its socket fails: the socket is closed, re-created with the
// backoff (however often creation fails), and the changes read from the new socket reach
// the actor; the task never ends for a socket failure.
#include <gtest/gtest.h>

#include <deque>
#include <variant>

#include "veyra/netmon/route_socket.hpp"

namespace {

using namespace veyra::netmon;
namespace b = veyra::interfaces::bsd;
using quorvel::rt::Task;
using ms = std::chrono::milliseconds;

// What happened, in order: socket creations, closes, waits and reads.
using Journal = std::vector<std::string>;

// One step of a socket: its wait's outcome, then (when the wait succeeded) its read's.
struct Step {
  std::errc wait = std::errc{};
  std::variant<std::size_t, std::errc> read = std::size_t{0};  // 0: nothing to read
};

class StepSocket final : public bsd::RouteSocket {
 public:
  StepSocket(std::string name, std::deque<Step> steps, Journal& journal,
             std::shared_ptr<actor::Mailbox> mailbox, std::size_t& changes)
      : name_(std::move(name)),
        steps_(std::move(steps)),
        journal_(journal),
        mailbox_(std::move(mailbox)),
        changes_(changes) {}
  ~StepSocket() override { journal_.push_back(name_ + " closed"); }

  Task<std::error_code> wait_readable() override {
    if (steps_.empty()) {
      // The script is over: count what reached the actor and let the actor go, which ends
      // the task at its next send.
      while (mailbox_->route.try_receive([](asio::error_code, actor::NetworkMessage) {}))
        ++changes_;
      mailbox_->close();
      current_ = Step{std::errc{}, std::size_t{1}};
      pending_read_ = true;
      closing_ = true;
      co_return std::error_code{};
    }
    current_ = steps_.front();
    steps_.pop_front();
    pending_read_ = true;
    journal_.push_back(name_ + " wait" + (current_.wait == std::errc{} ? "" : " fails"));
    co_return current_.wait == std::errc{} ? std::error_code{}
                                           : std::make_error_code(current_.wait);
  }

  std::expected<bsd::ReadResult, std::error_code> read(std::span<std::uint8_t>) override {
    if (auto* error = std::get_if<std::errc>(&current_.read)) {
      journal_.push_back(name_ + " read fails");
      return std::unexpected(std::make_error_code(*error));
    }
    const auto length = std::get<std::size_t>(current_.read);
    if (length == 0 || !pending_read_)
      return std::unexpected(std::make_error_code(std::errc::operation_would_block));
    pending_read_ = false;
    if (!closing_) journal_.push_back(name_ + " read");
    return bsd::ReadResult{length, false};
  }

  std::expected<std::vector<b::WireMessage>, b::RouteError> parse(
      std::span<const std::uint8_t>) override {
    b::RouteMessage route;
    route.type = b::kRtmAdd;
    route.addrs[b::kDst] = b::Inet4Addr{asio::ip::make_address_v4("10.0.0.0")};
    return std::vector<b::WireMessage>{route};
  }

 private:
  std::string name_;
  std::deque<Step> steps_;
  Journal& journal_;
  std::shared_ptr<actor::Mailbox> mailbox_;
  std::size_t& changes_;
  Step current_;
  bool pending_read_ = false;
  bool closing_ = false;
};

// Sleeps end at once and are recorded.
class RecordingClock final : public quorvel::rt::Clock {
 public:
  time_point now() const override { return now_; }
  std::chrono::system_clock::time_point wall_now() const override { return {}; }
  Task<> sleep_until(time_point deadline) override {
    sleeps.push_back(std::chrono::duration_cast<ms>(deadline - now_));
    now_ = deadline;
    co_return;
  }
  std::vector<ms> sleeps;

 private:
  time_point now_{};
};

TEST(RouteSocketFailure, AFailedWaitOrReadClosesTheSocketAndANewOneCarriesTheChanges) {
  struct Case {
    const char* name;
    Step failure;
  };
  const std::vector<Case> cases = {
      {"the wait for readability fails", Step{std::errc::io_error}},
      {"a read fails", Step{std::errc{}, std::errc::bad_file_descriptor}},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    auto mailbox = std::make_shared<actor::Mailbox>(io.get_executor());
    RecordingClock clock;
    Journal journal;
    std::size_t changes = 0;
    int creations = 0;
    // Creation fails twice before the new socket comes, which has one change to read.
    bsd::SocketFactory factory =
        [&]() -> std::expected<std::unique_ptr<bsd::RouteSocket>, std::error_code> {
      ++creations;
      journal.push_back("create " + std::to_string(creations));
      if (creations <= 2)
        return std::unexpected(std::make_error_code(std::errc::too_many_files_open));
      return std::make_unique<StepSocket>("second",
                                          std::deque<Step>{Step{std::errc{}, std::size_t{64}}},
                                          journal, mailbox, changes);
    };
    auto first = std::make_unique<StepSocket>(
        "first", std::deque<Step>{Step{std::errc{}, std::size_t{64}}, c.failure}, journal, mailbox,
        changes);
    bool ended = false;
    asio::co_spawn(io, bsd::run(std::move(first), mailbox, clock, factory),
                   [&](std::exception_ptr error) {
                     ended = true;
                     EXPECT_FALSE(error);
                   });
    io.run();
    EXPECT_TRUE(ended) << c.name;
    const std::string failed =
        c.failure.wait == std::errc{} ? "first read fails" : "first wait fails";
    Journal expected{"first wait", "first read", failed,        "first closed", "create 1",
                     "create 2",   "create 3",   "second wait", "second read",  "second closed"};
    if (c.failure.wait == std::errc{}) expected.insert(expected.begin() + 2, "first wait");
    EXPECT_EQ(journal, expected) << c.name;
    EXPECT_EQ(clock.sleeps, (std::vector<ms>{ms(50), ms(100), ms(200)})) << c.name;
    // One change from each socket reached the actor.
    EXPECT_EQ(changes, 2u) << c.name;
  }
}

}  // namespace
