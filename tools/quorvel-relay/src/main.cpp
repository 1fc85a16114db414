// quorvel-relay: forwards the endpoint's datagrams between clients registered by key.

#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "access_keys.hpp"
#include "options.hpp"
#include "quorvel/log/sinks.hpp"
#include "quorvel/relay/challenge.hpp"
#include "server.hpp"
#include "tls.hpp"

namespace {

using namespace quorvel::relay_server;

int fail(std::string_view message) {
  std::fprintf(stderr, "quorvel-relay: %.*s\n", static_cast<int>(message.size()), message.data());
  return 2;
}

// Thousands of clients need thousands of descriptors: take the hard limit.
void raise_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  auto options = parse_options(args);
  if (!options) {
    fail(options.error());
    std::fputs(kUsage.data(), stderr);
    return 2;
  }
  AccessKeys keys;
  if (options->access_key_file) {
    std::ifstream file(*options->access_key_file, std::ios::binary);
    if (!file) return fail("cannot read the access-key file");
    std::ostringstream text;
    text << file.rdbuf();
    auto parsed = AccessKeys::parse(text.str());
    if (!parsed) return fail(parsed.error());
    keys = std::move(*parsed);
  }
  if (!quorvel::relay::init_sodium()) return fail("cannot initialise libsodium");
  auto credentials = TlsCredentials::load(options->cert_file, options->key_file);
  if (!credentials) return fail(credentials.error());

  std::signal(SIGPIPE, SIG_IGN);
  raise_descriptor_limit();

  auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  sink->set_formatter(std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%eZ %l %n: %v",
                                                                  spdlog::pattern_time_type::utc));
  auto registration = quorvel::log::add_sink(sink, {"", quorvel::log::Level::info});
  quorvel::log::remove_default_sink();

  // One context per thread, each run by its thread alone: a connection's handlers stay on
  // one thread, and a handler queued on it never wakes another thread to run it, as a
  // shared pool does for each handler it queues (a futex wake-up and a task switch per
  // relayed read, which the clients' congestion windows pay for in round-trip time).
  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  asio::io_context io(1);
  std::vector<std::unique_ptr<asio::io_context>> workers_io;
  std::vector<asio::io_context*> connection_contexts{&io};
  for (unsigned i = 1; i < threads; ++i) {
    workers_io.push_back(std::make_unique<asio::io_context>(1));
    connection_contexts.push_back(workers_io.back().get());
  }
  // The other contexts wait for connections until the server has stopped.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> waiting;
  for (auto& context : workers_io) waiting.push_back(asio::make_work_guard(*context));
  Server server(io, std::move(*options), std::move(*credentials), std::move(keys),
                quorvel::rt::steady_clock(), connection_contexts);
  if (auto listening = server.listen(); !listening) return fail(listening.error());
  server.start();

  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const asio::error_code& ec, int) {
    if (!ec) server.stop();
  });

  std::vector<std::thread> workers;
  for (auto& context : workers_io) workers.emplace_back([&context] { context->run(); });
  io.run();
  waiting.clear();
  for (auto& worker : workers) worker.join();
  quorvel::log::flush();
  return 0;
}
