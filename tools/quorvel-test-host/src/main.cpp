// quorvel-test-host --data DIR [--relay URL [--relay-key-file FILE | --relay-key KEY]]
//                   [--relay-ca FILE]
//
// A daemon in a folder, driven by JSON lines, for integration tests and for driving
// the host by hand. Reads {"id": ANY, "cmd": NAME, "args": {...}} per line on standard
// input; writes {"id": ANY, "ok": VALUE} or {"id": ANY, "error": {"code", "message"}}
// per command and {"event": NAME, "revision": "N", "payload": {...}} per daemon event.
// Exits 0 when standard input closes, after every command has answered and the
// daemon has been closed.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <future>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "agent_adapters/production_specs.hpp"
#include "agentd/daemon/daemon.hpp"
#include "agentd/types/error_json.hpp"
#include "commands.hpp"
#include "line_writer.hpp"
#include "options.hpp"
#include "quorvel/rt/reactors.hpp"
#include "quorvel/rt/runtime.hpp"
#include "quorvel/rt/wait_group.hpp"
#include "quorvel/sys/file_io.hpp"
#include "quorvel/sys/syscall.hpp"
#include "tessel_network/peer_network.hpp"

namespace {

using quorvel::json::Json;
using quorvel::test_host::LineWriter;

quorvel::rt::Task<> forward_events(agentd::EventReceiver receiver, LineWriter& out) {
  for (;;) {
    auto received = co_await receiver.receive();
    if (received.kind == agentd::ReceivedEvent::Kind::closed) co_return;
    Json line = Json::object();
    if (received.kind == agentd::ReceivedEvent::Kind::lagged) {
      line["lagged"] = received.missed;
    } else {
      line["event"] = received.event.name;
      line["revision"] = received.event.revision;
      line["payload"] = received.event.payload;
    }
    out.write(line);
  }
}

// The services the commands started end before the daemon is dropped.
quorvel::rt::Task<> stop_services(quorvel::test_host::Host& host) {
  co_await quorvel::test_host::stop_pair_listeners(host);
  co_await quorvel::test_host::stop_network(host);
}

int usage() {
  std::fputs(quorvel::test_host::kUsage.data(), stderr);
  return 2;
}

int refuse(const char* message) {
  std::fprintf(stderr, "quorvel-test-host: %s\n", message);
  return 2;
}

// The relay of --relay and --relay-key under the host's own rules for relay settings.
std::optional<quorvel::peer::RelayConfig> command_line_relay(
    const quorvel::test_host::Options& options) {
  auto network = tessel_network::PeerNetwork::validate({{}, options.relay_url, options.relay_key});
  auto relay = network ? network->relay_config() : std::nullopt;
  if (!relay) return std::nullopt;
  return quorvel::peer::RelayConfig{relay->url.serialize(), relay->auth_token, options.relay_ca};
}

// Reads the relay key file and checks --relay and --relay-ca; what is wrong, or null.
const char* read_relay_options(quorvel::test_host::Options& options,
                               std::optional<quorvel::peer::RelayConfig>& relay) {
  if (options.relay_key_file) {
    // Far above any access key. Standard input is read one byte at a time up to its first
    // line feed: the commands after it stay for the command loop.
    constexpr std::size_t kKeyLimit = 4096;
    auto key = *options.relay_key_file == "-"
                   ? quorvel::sys::read_line(STDIN_FILENO, kKeyLimit)
                   : quorvel::sys::read_first_line(*options.relay_key_file, kKeyLimit);
    if (!key) return "cannot read the --relay-key-file file";
    options.relay_key = std::move(*key);
  }
  if (options.relay_url) {
    relay = command_line_relay(options);
    // Neither message repeats the key.
    if (!relay) return "--relay and its access key do not pass the relay settings' rules";
  }
  if (options.relay_ca && !std::ifstream(*options.relay_ca))
    return "cannot read the --relay-ca file";
  return nullptr;
}

// Runs each line of standard input as a command until it ends, then waits for every
// command still running: the host closes only after the last answer.
void serve_commands(quorvel::test_host::Host& host, const asio::any_io_executor& executor,
                    LineWriter& out) {
  quorvel::rt::WaitGroup in_flight;
  std::string text;
  while (std::getline(std::cin, text)) {
    if (text.empty()) continue;
    auto request = quorvel::json::parse_strict(text);
    if (!request || !request->is_object() || !request->contains("cmd") ||
        !(*request)["cmd"].is_string()) {
      Json line = Json::object();
      line["id"] =
          request && request->is_object() && request->contains("id") ? (*request)["id"] : Json();
      line["error"] = {{"code", "invalid_arguments"},
                       {"message", "expected {\"id\": ..., \"cmd\": NAME, \"args\": {...}}"}};
      out.write(line);
      continue;
    }
    Json id = request->contains("id") ? (*request)["id"] : Json();
    Json args = request->contains("args") ? (*request)["args"] : Json::object();
    in_flight.add();
    // Each command on a strand of its own: a coroutine whose waits race each other
    // must not resume on two threads at once.
    asio::co_spawn(
        asio::make_strand(executor),
        quorvel::test_host::run_command(host, (*request)["cmd"].get<std::string>(),
                                        std::move(args)),
        [&out, &in_flight, id](std::exception_ptr error, quorvel::test_host::Answer answer) {
          Json line = Json::object();
          line["id"] = id;
          if (error) {
            line["error"] = {{"code", "internal"}, {"message", "command failed"}};
          } else if (answer.ok) {
            line["ok"] = std::move(answer.value);
          } else {
            line["error"] = std::move(answer.value);
          }
          out.write(line);
          in_flight.done();
        });
  }
  in_flight.wait();
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> arguments(argv + 1, argv + argc);
  auto options = quorvel::test_host::parse_options(arguments);
  if (!options) return usage();
  std::optional<quorvel::peer::RelayConfig> relay;
  if (auto refused = read_relay_options(*options, relay)) return refuse(refused);
  quorvel::sys::ignore_sigpipe();
  LineWriter out;
  auto runtime = std::make_unique<quorvel::rt::Runtime>(2, 2);
  // A device's connections and agents each on a reactor of their own, as in the application.
  auto reactors = std::make_unique<quorvel::rt::Reactors>(
      std::max(1u, std::thread::hardware_concurrency()), runtime->executor());
  agentd::DaemonRuntime daemon_runtime{runtime->executor()};
  daemon_runtime.blocking_pool = &runtime->blocking_pool();
  daemon_runtime.reactors = reactors.get();
  auto opened = agentd::Daemon::open_inner(options->data, agentd::production_specs(),
                                           agentd::AgentSpecs::from_environment, daemon_runtime);
  if (!opened) {
    Json line = Json::object();
    line["error"] = agentd::types::to_json_value(opened.error());
    out.write(line);
    return 1;
  }
  auto host = std::make_unique<quorvel::test_host::Host>();
  host->daemon = std::move(*opened);
  host->relay = std::move(relay);
  host->relay_ca = options->relay_ca;
  auto forwarder = std::make_unique<quorvel::rt::ScopedTask>(
      runtime->executor(), forward_events(host->daemon->subscribe(), out), "event forwarder");
  serve_commands(*host, runtime->executor(), out);
  std::promise<void> stopped;
  asio::co_spawn(asio::make_strand(runtime->executor()), stop_services(*host),
                 [&stopped](std::exception_ptr) { stopped.set_value(); });
  stopped.get_future().wait();
  host.reset();       // closes the daemon in its release order; the hub's end stops the forwarder
  forwarder.reset();  // before the runtime it runs on
  // The daemon's process tasks end the agents' groups on its drop; let them finish.
  const auto drain_limit = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  if (!reactors->drain_until(drain_limit) || !runtime->drain(std::chrono::seconds(15))) {
    std::fprintf(stderr, "quorvel-test-host: tasks still running at exit\n");
  }
  reactors.reset();
  runtime.reset();
  return 0;
}
