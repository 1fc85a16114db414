#pragma once
// Helpers for tests that run real child processes: temporary folders, small shell
// scripts as fake tools, and looking at processes through /proc.

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <asio.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "quorvel/rt/clock.hpp"
#include "quorvel/rt/run_task.hpp"
#include "quorvel/rt/task.hpp"

namespace quorvel::sys::testing {

// A fresh folder under the system's temporary folder, removed on destruction.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quorvel-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& path, const std::string& text,
                       mode_t mode = 0644) {
  std::filesystem::create_directories(path.parent_path());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  ::chmod(path.c_str(), mode);
}

// A shell script of the given body, executable.
inline std::filesystem::path write_script(const std::filesystem::path& path,
                                          const std::string& body) {
  write_file(path, "#!/bin/sh\n" + body + "\n", 0755);
  return path;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Process state letter, parent and group from /proc; nullopt when the process is gone.
struct ProcStat {
  char state;
  pid_t parent;
  pid_t group;
};
inline std::optional<ProcStat> proc_stat(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(in, text)) return std::nullopt;
  auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(close + 2));
  ProcStat stat{};
  rest >> stat.state >> stat.parent >> stat.group;
  return stat;
}

// Alive means present and not a zombie (orphaned zombies may wait long for a reaper).
inline bool process_alive(pid_t pid) {
  auto stat = proc_stat(pid);
  return stat && stat->state != 'Z' && stat->state != 'X';
}

// Pids of the children of `parent`, zombies included, in ascending order.
inline std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (auto stat = proc_stat(pid); stat && stat->parent == parent) children.push_back(pid);
  }
  std::sort(children.begin(), children.end());
  return children;
}

// Pids of the live members of a process group.
inline std::vector<pid_t> live_group_members(pid_t group) {
  std::vector<pid_t> members;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = std::stoi(name);
    auto stat = proc_stat(pid);
    if (stat && stat->group == group && stat->state != 'Z' && stat->state != 'X') {
      members.push_back(pid);
    }
  }
  return members;
}

// Polls `condition` until it holds or `limit` passes.
template <class Condition>
bool eventually(Condition condition,
                std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

// Polls `condition` as eventually() does, from a coroutine: between looks the thread is
// left to the executor, whose own work (a packet to send, a timer) may be what makes the
// condition hold.
template <class Condition>
quorvel::rt::Task<bool> eventually_async(
    Condition condition, std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) co_return true;
    co_await quorvel::rt::steady_clock().sleep_for(std::chrono::milliseconds(1));
  }
  co_return condition();
}

// A pid written by a fake tool into a file, once it appears.
inline std::optional<pid_t> wait_for_pid_file(const std::filesystem::path& path) {
  std::optional<pid_t> pid;
  eventually([&] {
    std::string text = read_file(path);
    if (text.empty() || text.back() != '\n') return false;
    pid = std::stoi(text);
    return true;
  });
  return pid;
}

using quorvel::rt::run_task;

}  // namespace quorvel::sys::testing
