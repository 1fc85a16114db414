// How fast the host drains an agent that writes 1 GiB to its standard output as fast as
// it can, beside the same bytes through a plain pipe (head | cat) in the same run.

#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <fmt/core.h>

#include "agentd/process/process_manager.hpp"
#include "quorvel/rt/runtime.hpp"
#include "quorvel/sys/syscall.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The time includes starting the shell and both programs. The status is that of cat, the last
// command of the pipe; a failure is reported but the time is still returned.
double plain_pipe_seconds() {
  auto start = Clock::now();
  int status = std::system("head -c 1G /dev/zero | cat > /dev/null");
  if (status != 0) std::fprintf(stderr, "plain pipe failed\n");
  return seconds_since(start);
}

double host_drain_seconds(const std::filesystem::path& folder) {
  auto store = agentd::store::Store::open(folder / "host.sqlite3");
  if (!store) {
    std::fprintf(stderr, "store: %s\n", store.error().message.c_str());
    std::exit(1);
  }
  const auto agent = folder / "writer";
  {
    // The inner scope closes the script before it is started, as Linux refuses to execute a file
    // that is open for writing. The exec makes head take the shell's place, so the process the
    // manager started is the writer itself.
    std::ofstream out(agent);
    out << "#!/bin/sh\nexec head -c 1G /dev/zero\n";
  }
  std::filesystem::permissions(agent, std::filesystem::perms::owner_all);

  quorvel::rt::Runtime runtime(2, 1);
  // Declared before the manager, so it is destroyed after it and the callback's reference stays
  // valid. A promise can be set only once, so the callback relies on a single report of a final
  // state.
  std::promise<void> finished;
  auto done = finished.get_future();
  agentd::process::ProcessManager manager(runtime.executor(), *store,
                                          std::make_shared<std::mutex>(),
                                          [&](const agentd::types::ProcessInfo& info) {
                                            if (info.state == "exited" || info.state == "failed")
                                              finished.set_value();
                                          });
  agent_adapters::AdapterSpec spec{"mirel", "Mirel", agent, {}, std::nullopt};
  // The measured span runs from the start request to the report of the final state, so it includes
  // process start and exit.
  auto start = Clock::now();
  auto started = manager.start(spec, "bench-device", folder);
  if (!started) {
    std::fprintf(stderr, "start: %s\n", started.error().message.c_str());
    std::exit(1);
  }
  done.wait();
  return seconds_since(start);
}

}  // namespace

int main() {
  quorvel::sys::ignore_sigpipe();
  char pattern[] = "/tmp/quorvel-bench-XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  std::filesystem::path folder = pattern;

  const double plain = plain_pipe_seconds();
  const double host = host_drain_seconds(folder);
  // By now host_drain_seconds has returned and its store and manager are gone, so nothing there
  // still uses the folder.
  std::filesystem::remove_all(folder);

  fmt::print("process drain, 1 GiB of agent stdout:\n");
  fmt::print("  host drain       {:8.0f} MiB/s ({:.2f} s)\n", 1024 / host, host);
  fmt::print("  head | cat       {:8.0f} MiB/s ({:.2f} s)\n", 1024 / plain, plain);
  // Speeds are inverse to times, so plain over host is the host's share of the pipe's speed: 0.5 s
  // against 1 s gives 0.50.
  fmt::print("  ratio            {:8.2f} (aim: at least 0.50)\n", plain / host);
  return 0;
}
