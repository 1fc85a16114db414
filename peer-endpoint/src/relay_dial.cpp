/*
 * Races TCP connects to several addresses and returns the first socket that opens. connect_first
 * starts the attempts one by one; each records its outcome in a shared Race under the mutex, then
 * notifies. The dial's loop wakes on that or on its timer and decides afresh from the shared
 * state: return the winner, give up with the failures listed, start the next attempt, or wait.
 */
#include "relay_dial.hpp"

#include <asio/experimental/awaitable_operators.hpp>

#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <fmt/ostream.h>
#include <fmt/ranges.h>

#include "quorvel/rt/runtime.hpp"
#include "quorvel/rt/wait_list.hpp"

namespace quorvel::peer::detail {
namespace {

using tcp = asio::ip::tcp;

// What the attempts share with the dial that started them; they may outlive it.
struct Race {
  std::mutex mutex;
  std::optional<tcp::socket> winner;
  std::size_t failed = 0;
  std::size_t refused = 0;
  std::vector<std::string> failures;
  rt::Notify changed;
};

rt::Task<> attempt(std::shared_ptr<Race> race, asio::any_io_executor executor,
                   tcp::endpoint address) {
  tcp::socket socket(executor);
  auto [ec] = co_await socket.async_connect(address, rt::nothrow);
  {
    std::lock_guard lock(race->mutex);
    if (!ec) {
      // A later winner is closed here.
      if (!race->winner) race->winner = std::move(socket);
    } else {
      ++race->failed;
      if (ec == asio::error::connection_refused) ++race->refused;
      race->failures.push_back(fmt::format("{}: {}", fmt::streamed(address), ec.message()));
    }
  }
  // Notified after the lock is released, so the woken dial can take the mutex at once.
  race->changed.notify_all();
}

}  // namespace

// The longer family's remainder follows in its own order: v6 {a, b, c} with v4 {x} gives a, x, b,
// c.
std::vector<tcp::endpoint> attempt_order(const std::vector<tcp::endpoint>& v6,
                                         const std::vector<tcp::endpoint>& v4) {
  std::vector<tcp::endpoint> out;
  out.reserve(v6.size() + v4.size());
  for (std::size_t i = 0; i < std::max(v6.size(), v4.size()); ++i) {
    if (i < v6.size()) out.push_back(v6[i]);
    if (i < v4.size()) out.push_back(v4[i]);
  }
  return out;
}

rt::Task<std::expected<tcp::socket, DialFailure>> connect_first(
    asio::any_io_executor executor, rt::Clock& clock, std::vector<tcp::endpoint> addresses,
    std::string& step, std::chrono::milliseconds attempt_delay) {
  using namespace asio::experimental::awaitable_operators;
  auto race = std::make_shared<Race>();
  // Dropped with the dial, which cancels the attempts still connecting.
  std::vector<rt::ScopedTask> attempts;
  std::vector<std::string> tried;
  auto next_at = clock.now();
  for (;;) {
    // Read before the state is checked: an attempt that ends between the check and the wait has
    // then already moved the generation on, and the wait returns instead of missing it.
    const auto seen = race->changed.generation();
    bool all_started_failed;
    {
      std::lock_guard lock(race->mutex);
      if (race->winner) co_return std::move(*race->winner);
      // Also true while nothing has started (0 == 0). Later it lets the next address start early,
      // as no attempt is left in flight.
      all_started_failed = race->failed == attempts.size();
      if (all_started_failed && attempts.size() == addresses.size()) {
        std::string listed;
        for (const auto& failure : race->failures) {
          listed += fmt::format("{}{}", listed.empty() ? "" : ", ", failure);
        }
        // Two refusals and one timeout among three addresses give 2 == 3, so all_refused is false.
        co_return std::unexpected(
            DialFailure{std::move(listed), race->refused == addresses.size()});
      }
    }
    const bool more = attempts.size() < addresses.size();
    if (more && (all_started_failed || clock.now() >= next_at)) {
      const auto& address = addresses[attempts.size()];
      tried.push_back(fmt::format("{}", fmt::streamed(address)));
      step = fmt::format("connecting to {}", fmt::join(tried, ", "));
      attempts.emplace_back(executor, attempt(race, executor, address), "peer relay connect");
      // Counted from this start: with a 250 ms delay and a first attempt that fails at 40 ms, the
      // second starts at 40 and the third is due at 290.
      next_at = clock.now() + attempt_delay;
      continue;
    }
    if (more) {
      auto woke = co_await (race->changed.wait_changed(seen) || clock.sleep_until(next_at));
      (void)woke;
    } else {
      (void)co_await race->changed.wait_changed(seen);
    }
    if (co_await rt::cancelled()) co_return std::unexpected(DialFailure{"stopped", false});
  }
}

}  // namespace quorvel::peer::detail
