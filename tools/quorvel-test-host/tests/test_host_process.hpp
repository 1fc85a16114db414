#pragma once
// Drives a quorvel-test-host process over its JSON lines, for integration tests.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quorvel/json/json.hpp"
#include "quorvel/sys/child.hpp"

namespace quorvel::test_host {

// Whether a child's standard error is kept for the test to read.
enum class HostStderr { discard, capture };

// A child process that writes one JSON object per line on standard output, read with
// time limits; standard input is a pipe the test writes lines to and closes.
class JsonLinesProcess {
 public:
  using Json = quorvel::json::Json;

  JsonLinesProcess(asio::any_io_executor executor, const std::filesystem::path& binary,
                   std::vector<std::string> args, quorvel::sys::Environment environment,
                   HostStderr stderr_mode = HostStderr::discard) {
    quorvel::sys::Command command;
    command.program = binary.string();
    command.args = std::move(args);
    command.environment = std::move(environment);
    command.stdin_mode = quorvel::sys::Stdio::Pipe;
    command.stdout_mode = quorvel::sys::Stdio::Pipe;
    if (stderr_mode == HostStderr::capture) command.stderr_mode = quorvel::sys::Stdio::Pipe;
    auto spawned = quorvel::sys::spawn(executor, command);
    if (spawned) child_ = std::move(*spawned);
    if (child_ && child_->stderr_pipe) {
      // Drained all along, so a chatty child never blocks on a full pipe.
      // The reader keeps a descriptor of its own: the Child may close its one first.
      stderr_reader_ =
          std::thread([this, fd = ::fcntl(child_->stderr_pipe.get(), F_DUPFD_CLOEXEC, 0)] {
            char chunk[4096];
            for (ssize_t n; fd >= 0 && (n = ::read(fd, chunk, sizeof chunk)) > 0;) {
              std::lock_guard lock(stderr_mutex_);
              stderr_text_.append(chunk, static_cast<std::size_t>(n));
            }
            if (fd >= 0) ::close(fd);
          });
    }
  }
  ~JsonLinesProcess() {
    child_.reset();  // kills the child; its standard error then ends
    if (stderr_reader_.joinable()) stderr_reader_.join();
  }

  bool started() const { return child_ != nullptr; }
  pid_t pid() const { return child_->pid(); }

  // Standard error so far (empty unless captured); once the output has ended, all of it.
  std::string stderr_text() {
    if (output_ended_ && stderr_reader_.joinable()) stderr_reader_.join();
    std::lock_guard lock(stderr_mutex_);
    return stderr_text_;
  }
  // Every line written on standard output so far: answers and events.
  const std::vector<std::string>& output_lines() const { return output_lines_; }

  // SIGKILL to the child alone (a test host's agents lead groups of their own) and its
  // reaping.
  void kill_now() {
    (void)child_->kill();
    (void)child_->wait_blocking();
  }

  void send_line(const std::string& text) {
    const std::string line = text + "\n";
    (void)!::write(child_->stdin_pipe.get(), line.data(), line.size());
  }

  // Ends the child's standard input.
  void close_input() { child_->stdin_pipe.reset(); }

  // Reads one JSON line (a line that is not JSON comes as a JSON string), or nullopt at
  // the deadline or the end of output.
  std::optional<Json> read_line(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      if (auto newline = buffer_.find('\n'); newline != std::string::npos) {
        auto text = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        output_lines_.push_back(text);
        auto parsed = quorvel::json::parse_strict(text);
        return parsed ? *parsed : Json(text);
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd readable{child_->stdout_pipe.get(), POLLIN, 0};
      if (::poll(&readable, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      const ssize_t n = ::read(child_->stdout_pipe.get(), chunk, sizeof chunk);
      if (n <= 0) {
        output_ended_ = true;
        return std::nullopt;
      }
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  std::optional<Json> read_line(std::chrono::milliseconds limit) {
    return read_line(std::chrono::steady_clock::now() + limit);
  }

  // The exit code once the output has ended and the child exits by `deadline` (-1 when
  // either does not, said on standard error, or the child was killed); the Child kills a
  // child still running when dropped.
  int exit_code(std::chrono::steady_clock::time_point deadline) {
    if (!output_ended_) {
      std::fprintf(stderr, "pid %d did not end its output in time\n", child_->pid());
      return -1;
    }
    // A closed output does not mean an exit: the reap waits only for a child that has
    // become a zombie.
    while (!exited()) {
      if (std::chrono::steady_clock::now() >= deadline) {
        std::fprintf(stderr, "pid %d ended its output but did not exit in time\n", child_->pid());
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    auto status = child_->wait_blocking();
    return status ? status->code.value_or(-1) : -1;
  }
  int exit_code() { return exit_code(std::chrono::steady_clock::now() + std::chrono::seconds(30)); }

 protected:
  // Whether the child has exited (a zombie, or reaped already).
  bool exited() const {
    if (child_->reaped()) return true;
    std::ifstream in("/proc/" + std::to_string(child_->pid()) + "/stat");
    std::string text;
    if (!std::getline(in, text)) return true;
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
  }

  std::unique_ptr<quorvel::sys::Child> child_;
  std::string buffer_;
  bool output_ended_ = false;
  std::thread stderr_reader_;
  std::mutex stderr_mutex_;
  std::string stderr_text_;
  std::vector<std::string> output_lines_;
};

// Drives a quorvel-test-host process over its JSON lines.
class TestHostProcess : public JsonLinesProcess {
 public:
  // `options` follow --data DIR on the command line (the relay flags); a `wrapper` (a
  // program and its arguments, such as nsenter into a network namespace) runs the host.
  TestHostProcess(asio::any_io_executor executor, const std::filesystem::path& binary,
                  const std::filesystem::path& data, quorvel::sys::Environment environment,
                  HostStderr stderr_mode = HostStderr::discard,
                  std::vector<std::string> options = {}, std::vector<std::string> wrapper = {})
      : JsonLinesProcess(std::move(executor),
                         wrapper.empty() ? binary : std::filesystem::path(wrapper[0]),
                         command_line(binary, data, std::move(options), wrapper),
                         std::move(environment), stderr_mode) {}

  static std::vector<std::string> command_line(const std::filesystem::path& binary,
                                               const std::filesystem::path& data,
                                               std::vector<std::string> options,
                                               const std::vector<std::string>& wrapper) {
    options.insert(options.begin(), {"--data", data.string()});
    if (wrapper.empty()) return options;
    std::vector<std::string> args(wrapper.begin() + 1, wrapper.end());
    args.push_back(binary.string());
    args.insert(args.end(), options.begin(), options.end());
    return args;
  }

  // Sends a command and waits for its answer line, collecting event lines meanwhile.
  Json call(const std::string& cmd, Json args = Json::object(),
            std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const int id = ++next_id_;
    Json request = Json::object();
    request["id"] = id;
    request["cmd"] = cmd;
    request["args"] = std::move(args);
    send_line(quorvel::json::dump_compact(request));
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (auto line = read_line(deadline)) {
      if (line->contains("id") && (*line)["id"] == id) return *line;
      events_.push_back(std::move(*line));
    }
    return Json();  // null: no answer in time
  }

  // Closes standard input and waits for the exit code: `limit` for the host to close its
  // output, then `limit` more for its exit (-1 when either does not come in time; the
  // Child then kills it when dropped).
  int close_and_wait(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    close_input();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (auto line = read_line(deadline)) events_.push_back(std::move(*line));
    return exit_code(std::chrono::steady_clock::now() + limit);
  }

  // Events are written by their own task, so one may follow the answer of the command
  // that caused it: reads on until an event of that name has been seen (true) or the
  // limit passes (false).
  bool wait_for_event(const std::string& name,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto seen = [&] {
      for (const auto& event : events_) {
        if (event.contains("event") && event["event"] == name) return true;
      }
      return false;
    };
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!seen()) {
      auto line = read_line(deadline);
      if (!line) return false;
      events_.push_back(std::move(*line));
    }
    return true;
  }

  // Event lines seen so far, oldest first; taken out of the queue.
  std::deque<Json> take_events() { return std::exchange(events_, {}); }

 private:
  std::deque<Json> events_;
  int next_id_ = 0;
};

}  // namespace quorvel::test_host
