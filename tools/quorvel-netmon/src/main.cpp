// quorvel-netmon: what the network monitor sees, as JSON lines.
//   state        the current snapshot
//   interfaces   one line per enumerated interface
//   watch        the first snapshot, then every one the monitor publishes, until SIGINT/SIGTERM
#include <cstdio>
#include <string_view>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/signal_set.hpp>

#include "ostrel/interface.hpp"
#include "quorvel/rt/runtime.hpp"
#include "state_json.hpp"
#include "veyra/netmon/monitor.hpp"

namespace {

using quorvel::netmon_tool::state_json;

void print(const nlohmann::ordered_json& line) {
  // Written as one string and flushed at once, so a program reading through a pipe gets each event
  // when it happens.
  std::fputs((line.dump() + "\n").c_str(), stdout);
  std::fflush(stdout);
}

quorvel::rt::Task<int> watch() {
  using namespace asio::experimental::awaitable_operators;
  veyra::netmon::MonitorOptions options;
  auto creating = veyra::netmon::Monitor::create(std::move(options));
  auto made = co_await std::move(creating);
  if (!made) {
    std::fprintf(stderr, "quorvel-netmon: %s\n", made.error().to_string().c_str());
    co_return 1;
  }
  auto monitor = std::move(*made);
  auto watcher = monitor->interface_state();
  // The last state printed, kept as the baseline against which the next one is judged.
  veyra::interfaces::State held = watcher.current();
  print({{"event", "state"}, {"state", state_json(held)}});
  // Created once, outside the loop, so a signal that arrives while a snapshot is being printed is
  // queued for the next wait.
  asio::signal_set signals(co_await asio::this_coro::executor, SIGINT, SIGTERM);
  for (;;) {
    // Whichever wait finishes first cancels the other; index 0 means the watcher won.
    auto next = co_await (watcher.changed() || signals.async_wait(quorvel::rt::nothrow));
    // A signal and a watcher with nothing further to deliver both end the loop normally, with
    // status 0.
    if (next.index() != 0 || !std::get<0>(next)) break;
    veyra::interfaces::State fresh = std::move(*std::get<0>(next));
    // Must be worked out before fresh is moved into held below, as it needs both states.
    const bool major = veyra::interfaces::State::is_major_change(fresh, held);
    print({{"event", "published"}, {"major", major}, {"state", state_json(fresh)}});
    held = std::move(fresh);
  }
  co_return 0;
}

int usage() {
  std::fputs("usage: quorvel-netmon state | interfaces | watch\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return usage();
  const std::string_view command = argv[1];
  if (command == "state") {
    print(state_json(veyra::interfaces::State::build()));
    return 0;
  }
  if (command == "interfaces") {
    for (const auto& record : ostrel::interface::get_interfaces())
      print(quorvel::netmon_tool::interface_json(record));
    return 0;
  }
  if (command != "watch") return usage();
  asio::io_context io;
  // Starts as failure, so the program reports success only if the completion handler has stored a
  // result of 0.
  int status = 1;
  // Runs inside io.run(), so capturing status by reference is valid. An exception that leaves
  // watch() is logged and becomes status 1, whatever the result holds.
  asio::co_spawn(io, watch(), [&](std::exception_ptr error, int result) {
    if (error) quorvel::rt::LogEscapedException{"watch"}(error);
    status = error ? 1 : result;
  });
  io.run();
  return status;
}
