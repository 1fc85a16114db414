#pragma once
// A quorvel-test-host process with its peer service running on loopback, devices paired
// through its pairing window, and quorvel-peer runs against it, each a process of its own.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "quorvel/json/json.hpp"
#include "quorvel/rt/runtime.hpp"
#include "quorvel/sys/bounded_wait.hpp"
#include "quorvel/sys/fake_tools.hpp"
#include "quorvel/sys/testing.hpp"
#include "test_host_process.hpp"

namespace quorvel::peer_testing {

using Json = quorvel::json::Json;

// What a finished quorvel-peer run printed and its exit status (-1: killed or not run).
struct PeerRun {
  int status = -1;
  std::string out;
  std::string err;

  // Standard output as JSON (its one line), or null.
  Json json() const {
    auto parsed = quorvel::json::parse_strict(out);
    return parsed ? *parsed : Json();
  }
};

// A program running in the background with its standard streams on pipes: the test
// writes its input and reads its output while it runs.
class BackgroundRun {
 public:
  BackgroundRun(const std::string& program, const std::vector<std::string>& args) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(err[1], STDERR_FILENO);
      std::vector<char*> argv{const_cast<char*>(program.c_str())};
      for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
      argv.push_back(nullptr);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    input_ = in[1];
    fds_[0] = out[0];
    fds_[1] = err[0];
  }
  BackgroundRun(const BackgroundRun&) = delete;
  BackgroundRun& operator=(const BackgroundRun&) = delete;
  ~BackgroundRun() {
    if (pid_ > 0 && !waited_) (void)finish(std::chrono::milliseconds(0));
  }

  bool started() const { return pid_ > 0; }
  // SIGKILL to the program; finish() reaps it.
  void kill() {
    if (pid_ > 0 && !waited_) ::kill(pid_, SIGKILL);
  }

  // The input descriptor, for a writer of its own; -1 once closed.
  int input() const { return input_; }
  void write(const std::string& text) {
    std::size_t done = 0;
    while (input_ >= 0 && done < text.size()) {
      const ssize_t n = ::write(input_, text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
  }
  void close_input() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
  }

  // Reads on until standard output (`err` false) or standard error holds `text`; false
  // when the limit passes or both end first.
  bool wait_for(const std::string& text, std::chrono::milliseconds limit, bool err = false) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const std::string& seen = err ? run_.err : run_.out;
    while (seen.find(text) == std::string::npos) {
      if (!pump(deadline)) return seen.find(text) != std::string::npos;
    }
    return true;
  }
  const PeerRun& so_far() const { return run_; }

  // Whether the standard output pipe takes no more for now: a writer waits. (The kernel
  // says so once each of its pages holds bytes, most often before all are full.)
  bool output_full() const {
    if (fds_[0] < 0) return false;
    // A write end of the same pipe, opened through the read end's name, to ask poll.
    const std::string path = "/proc/self/fd/" + std::to_string(fds_[0]);
    const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer < 0) return false;
    pollfd fd{writer, POLLOUT, 0};
    const bool full = ::poll(&fd, 1, 0) == 0;
    ::close(writer);
    return full;
  }
  // Bytes written to standard output and not read yet.
  std::size_t output_waiting() const {
    int waiting = 0;
    return fds_[0] >= 0 && ::ioctl(fds_[0], FIONREAD, &waiting) == 0
               ? static_cast<std::size_t>(waiting)
               : 0;
  }

  // Reads both outputs until they end or the limit passes; false at the limit.
  bool read_to_end(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (pump(deadline)) {
    }
    return fds_[0] < 0 && fds_[1] < 0;
  }

  // Closes the input, reads both outputs to their end and waits for the exit; a program
  // still running at the limit is killed (status -1).
  PeerRun finish(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    close_input();
    if (!read_to_end(limit)) ::kill(pid_, SIGKILL);
    for (int& fd : fds_) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
    const int status = quorvel::sys::testing::wait_child_within(pid_, "quorvel-peer's exit");
    waited_ = true;
    run_.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (!run_.out.empty() && run_.out.back() == '\n') run_.out.pop_back();
    return run_;
  }

 private:
  // Reads what is ready on either output; false once both have ended or at the deadline.
  bool pump(std::chrono::steady_clock::time_point deadline) {
    if (fds_[0] < 0 && fds_[1] < 0) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fds[2] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(left.count())) <= 0) return true;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char chunk[65536];
      const ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
      if (n <= 0) {
        ::close(fds_[i]);
        fds_[i] = -1;
        continue;
      }
      (i == 0 ? run_.out : run_.err).append(chunk, static_cast<std::size_t>(n));
    }
    return true;
  }

  pid_t pid_ = -1;
  int input_ = -1;
  int fds_[2] = {-1, -1};
  bool waited_ = false;
  PeerRun run_;
};

// How long one run_program run may take: longer than the longest call deadline (30 s).
constexpr std::chrono::seconds kProgramLimit{90};

// Runs `program` with `args`, feeding it `input` on standard input, until it exits or
// kProgramLimit passes.
inline PeerRun run_program(const std::string& program, const std::vector<std::string>& args,
                           const std::string& input = {}) {
  BackgroundRun run(program, args);
  if (!run.started()) return {};
  // Fed from a thread of its own: a program that writes much before reading its input
  // must not block on a full output pipe while the test blocks on a full input pipe.
  std::thread feeder([&run, input] {
    run.write(input);
    run.close_input();
  });
  // Killed at the limit, which ends the feeder's write too; what it printed says so.
  const bool ended = run.read_to_end(kProgramLimit);
  if (!ended) run.kill();
  feeder.join();
  PeerRun result = run.finish();
  if (!ended) {
    result.err +=
        fmt::format("\n{} did not end within {} s and was killed", program, kProgramLimit.count());
  }
  return result;
}

// Reads a start_network answer's endpoint id and the port of its IPv4 wildcard socket into
// `endpoint_id` and `port`; a refusal leaves both as they were.
inline void read_network_answer(const Json& answer, std::string& endpoint_id, std::string& port) {
  if (!answer.contains("ok")) return;
  endpoint_id = answer["ok"]["endpointId"].get<std::string>();
  for (const auto& bound : answer["ok"]["boundAddresses"]) {
    const auto text = bound.get<std::string>();
    if (text.rfind("0.0.0.0:", 0) == 0) port = text.substr(8);
  }
}

class NetworkedHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(bin_);
    std::filesystem::create_directories(folder_ / "home");
    std::filesystem::create_directories(folder_ / "work");
    quorvel::sys::testing::write_fake_tool(bin_, "codex", "codex-cli 0.165.0");
    open_host();
  }
  void TearDown() override { host_.reset(); }

  // Starts a test host on the test's data folder (again after close_host).
  void open_host(
      quorvel::test_host::HostStderr stderr_mode = quorvel::test_host::HostStderr::discard) {
    host_ = std::make_unique<quorvel::test_host::TestHostProcess>(
        runtime_.executor(), QUORVEL_TEST_HOST_BINARY, folder_ / "data",
        quorvel::sys::testing::fake_environment(bin_, folder_ / "home"), stderr_mode);
    ASSERT_TRUE(host_->started());
  }
  // Lets the host exit as it does at the end of its input; its exit status.
  int close_host() {
    const int status = host_->close_and_wait();
    host_.reset();
    return status;
  }

  // start_network with the host's key file and no relays, plus `extra` arguments; the
  // answer (its "ok" member read into endpoint_id_ and port_).
  Json start_network(Json extra = Json::object()) {
    Json args = {{"keyFile", (folder_ / "host.key").string()}, {"relaysEnabled", false}};
    for (auto& [key, value] : extra.items()) args[key] = value;
    auto answer = host_->call("start_network", args);
    read_network_answer(answer, endpoint_id_, port_);
    return answer;
  }

  std::filesystem::path key_of(const std::string& device) const {
    return folder_ / (device + ".key");
  }

  // The endpoint identifier of `device` (its key file is created on first use).
  std::string device_id(const std::string& device) const {
    return run_program(QUORVEL_PEER_BINARY, {"--key", key_of(device).string(), "id"}).out;
  }

  // Pairs `device` through a pairing window of the host with `permissions`.
  void pair(const std::string& device, Json permissions) {
    pair_id(device_id(device), device, permissions);
  }

  // Pairs the device of endpoint id `id` under `name`.
  void pair_id(const std::string& id, const std::string& name, Json permissions) {
    auto session = host_->call("start_pairing");
    ASSERT_TRUE(session.contains("ok")) << session.dump();
    auto request = host_->call(
        "submit_pair", {{"token", session["ok"]["token"]}, {"deviceId", id}, {"name", name}});
    ASSERT_TRUE(request.contains("ok")) << request.dump();
    auto approved = host_->call("approve_pairing", {{"requestId", request["ok"]["request_id"]},
                                                    {"permissions", permissions}});
    ASSERT_EQ(approved["ok"], nullptr) << approved.dump();
  }

  // quorvel-peer as `device`, dialling the host on 127.0.0.1, with a subcommand and its
  // arguments.
  PeerRun peer(const std::string& device, std::vector<std::string> subcommand,
               const std::string& input = {}) const {
    return run_program(QUORVEL_PEER_BINARY, peer_args(device, std::move(subcommand)), input);
  }

  // The same, left running while the test goes on: its JSON lines are read with
  // read_line, and close_input ends its standard input.
  std::unique_ptr<quorvel::test_host::JsonLinesProcess> start_peer(
      const std::string& device, std::vector<std::string> subcommand) {
    return std::make_unique<quorvel::test_host::JsonLinesProcess>(
        runtime_.executor(), QUORVEL_PEER_BINARY, peer_args(device, std::move(subcommand)),
        quorvel::sys::testing::fake_environment(bin_, folder_ / "home"));
  }

  // The same run in the background, for a test that talks to it while it runs.
  std::unique_ptr<BackgroundRun> peer_in_background(const std::string& device,
                                                    std::vector<std::string> subcommand) const {
    return std::make_unique<BackgroundRun>(QUORVEL_PEER_BINARY,
                                           peer_args(device, std::move(subcommand)));
  }
  std::vector<std::string> peer_args(const std::string& device,
                                     std::vector<std::string> subcommand) const {
    std::vector<std::string> args{"--key",  key_of(device).string(), "--host", endpoint_id_,
                                  "--addr", "127.0.0.1:" + port_};
    args.insert(args.end(), subcommand.begin(), subcommand.end());
    return args;
  }

  PeerRun rpc(const std::string& device, const std::string& method,
              const std::string& body = "null", std::vector<std::string> extra = {}) const {
    std::vector<std::string> args{"rpc", method, body};
    args.insert(args.end(), extra.begin(), extra.end());
    return peer(device, args);
  }

  quorvel::sys::testing::TempFolder temp_;
  std::filesystem::path folder_ = temp_.path();
  std::filesystem::path bin_ = folder_ / "bin";
  quorvel::rt::Runtime runtime_{1, 1};
  std::unique_ptr<quorvel::test_host::TestHostProcess> host_;
  std::string endpoint_id_;
  std::string port_;
};

}  // namespace quorvel::peer_testing
