// Times the agent-history readers on a large generated claude history (2,000 sessions,
// over 1 GiB, with threads of 25, 50, 100 and 200 MiB) beside `wc -l` over the same files,
// in one run.
// The generated data lives in a temporary folder and is deleted at the end.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agentd/agent_projects/agent_projects.hpp"

// POSIX leaves this declaration to the program. run_wc passes it on so that wc gets the same
// environment as the benchmark.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// With 40 projects this makes 50 sessions in each. The exit status compares both constants with
// what the reader lists.
constexpr int kSessions = 2000;
constexpr int kProjects = 40;
// The large threads, the first sessions generated; each is read and timed on its own.
constexpr std::array<std::size_t, 4> kBigThreadBytes = {25ull << 20, 50ull << 20, 100ull << 20,
                                                        200ull << 20};
// The large threads are part of this total: they take 375 MiB, and the other 1996 sessions share
// the remaining 649 MiB.
constexpr std::size_t kTotalBytes = 1ull << 30;

// One realistic line of a claude session: user prompts, assistant text with tool calls,
// and tool results, some with non-ASCII text.
std::string session_line(std::size_t n, const std::string& cwd) {
  using nlohmann::json;
  // Everything in a line follows from n, so two runs generate the same data. Day numbers stay
  // within 1 to 28; n = 1000 gives 2025-01-21T16:40:16.000Z.
  const std::string timestamp = fmt::format("2025-01-{:02}T{:02}:{:02}:{:02}.{:03}Z", 1 + n % 28,
                                            n % 24, n % 60, (n / 60) % 60, n % 1000);
  // One character repeated 400 to 2199 times, so line lengths vary without a random source. For n
  // = 1 it is 1119 times 'b'.
  const std::string filler(400 + (n * 7919) % 1800, "abcdefghij klmnopqrstuvwxyz"[n % 27]);
  json line;
  // Four consecutive values of n form one exchange: prompt, tool call, tool result, final answer.
  // main passes seeds that are multiples of 1000, hence of 4, so a session starts with the prompt.
  switch (n % 4) {
    case 0:
      line = {{"type", "user"},
              {"cwd", cwd},
              {"timestamp", timestamp},
              {"message", {{"role", "user"}, {"content", "请修复这个函数的边界问题。 " + filler}}}};
      break;
    case 1:
      line = {{"type", "assistant"},
              {"cwd", cwd},
              {"timestamp", timestamp},
              {"message",
               {{"role", "assistant"},
                {"content",
                 {{{"type", "text"}, {"text", "Looking at the code. " + filler}},
                  {{"type", "tool_use"},
                   {"id", fmt::format("toolu_{}", n)},
                   {"name", "Bash"},
                   {"input", {{"command", "grep -rn needle src/"}, {"timeout", 120}}}}}}}}};
      break;
    case 2:
      // The result names n - 1, the line just before it, which carried the tool call with that id.
      line = {{"type", "user"},
              {"cwd", cwd},
              {"timestamp", timestamp},
              {"message",
               {{"role", "user"},
                {"content",
                 {{{"type", "tool_result"},
                   {"tool_use_id", fmt::format("toolu_{}", n - 1)},
                   {"is_error", n % 3 == 0},
                   {"content", "src/a.cpp:12: needle\n" + filler}}}}}}};
      break;
    default:
      line = {{"type", "assistant"},
              {"cwd", cwd},
              {"timestamp", timestamp},
              {"message",
               {{"role", "assistant"},
                {"phase", "final"},
                {"content", {{{"type", "text"}, {"text", "Done: " + filler}}}}}}};
  }
  // dump() without an indent writes no line breaks and escapes those inside strings, so a record
  // stays on one line, as JSONL and the count of wc -l need.
  return line.dump() + "\n";
}

// Writes about `bytes` of session lines to `path`.
void write_session(const fs::path& path, std::size_t bytes, const std::string& cwd,
                   std::size_t seed) {
  std::string buffer;
  FILE* out = std::fopen(path.c_str(), "wb");
  if (!out) std::abort();
  std::size_t written = 0;
  for (std::size_t n = seed; written < bytes; ++n) {
    buffer += session_line(n, cwd);
    // Flushes at about 1 MiB, or as soon as the pending text reaches the target. The second
    // condition ends the loop on time: a small session of about 340 KB would otherwise grow to a
    // full buffer. The file passes its target by less than one line.
    if (buffer.size() > (1 << 20) || written + buffer.size() >= bytes) {
      std::fwrite(buffer.data(), 1, buffer.size(), out);
      written += buffer.size();
      buffer.clear();
    }
  }
  std::fclose(out);
}

// The work runs three times, so it must be repeatable and reset any count it adds up. Taking the
// median keeps one odd run, such as a first one with cold caches, from deciding the figure.
double seconds_of(const std::function<void()>& work) {
  std::vector<double> runs;
  for (int i = 0; i < 3; ++i) {
    const auto start = Clock::now();
    work();
    runs.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  std::sort(runs.begin(), runs.end());
  return runs[1];  // median of three
}

void run_wc(const std::vector<std::string>& files) {
  // posix_spawnp takes char* pointers for historical reasons and does not change the strings. They
  // point into `files`, which must stay alive until the spawn has returned.
  std::vector<char*> argv = {const_cast<char*>("wc"), const_cast<char*>("-l")};
  for (const auto& file : files) argv.push_back(const_cast<char*>(file.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  if (posix_spawnp(&pid, "wc", &actions, nullptr, argv.data(), environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&actions);
  int status;
  // Waiting makes the measured time cover the whole run of wc, and reaps the child.
  waitpid(pid, &status, 0);
}

}  // namespace

int main() {
  std::string pattern = (fs::temp_directory_path() / "history-bench-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so `pattern` holds the real folder name only after
  // this call.
  if (!::mkdtemp(pattern.data())) return 1;
  const fs::path home = pattern;
  const fs::path projects = home / ".claude" / "projects";

  fmt::print("generating {} sessions, {} MiB in all, the largest {} MiB ...\n", kSessions,
             kTotalBytes >> 20, kBigThreadBytes.back() >> 20);
  std::vector<std::string> all_files;
  // The std::size_t start value sets the type of the sum; a plain 0 would add up in int.
  const std::size_t big_bytes =
      std::accumulate(kBigThreadBytes.begin(), kBigThreadBytes.end(), std::size_t{0});
  // Rounded up by the + 1, so the total does not fall short of kTotalBytes: here 340,945 bytes per
  // small session.
  const std::size_t small_bytes =
      (kTotalBytes - big_bytes) / (kSessions - kBigThreadBytes.size()) + 1;
  std::vector<std::string> big_threads;
  std::vector<fs::path> big_files;
  for (int i = 0; i < kSessions; ++i) {
    const int project = i % kProjects;
    const std::string cwd = fmt::format("/home/user/work/project-{:02}", project);
    // The folder name is the working directory with its slashes turned into dashes.
    const fs::path folder = projects / fmt::format("-home-user-work-project-{:02}", project);
    fs::create_directories(folder);
    // The product wraps at 32 bits, which scatters the leading digits, and the last group is i
    // itself, so no two ids are equal. Session 1 begins with 9e3779b1.
    const std::string id = fmt::format("{:08x}-4b1e-4c2a-9d3f-{:012x}", i * 2654435761u, i);
    const fs::path file = folder / (id + ".jsonl");
    const bool big = static_cast<std::size_t>(i) < kBigThreadBytes.size();
    write_session(file, big ? kBigThreadBytes[i] : small_bytes, cwd, i * 1000);
    all_files.push_back(file.string());
    // Both lists grow together, so the same index gives a thread's id and its file in the loop
    // below.
    if (big) big_threads.push_back(id), big_files.push_back(file);
  }
  std::size_t total = 0;
  for (const auto& file : all_files) total += fs::file_size(file);
  fmt::print("generated {:.1f} MiB\n", total / 1048576.0);

  std::size_t project_count = 0, thread_count = 0;
  const double wc_all = seconds_of([&] { run_wc(all_files); });
  const double listing = seconds_of([&] {
    auto listed = agentd::agent_projects::list_agent_projects("claude", home);
    project_count = listed.size();
    // seconds_of calls this three times; without the reset the count would triple.
    thread_count = 0;
    for (const auto& p : listed) thread_count += p.threads.size();
  });
  fmt::print(
      "list_agent_projects: {} projects, {} threads: {:.4f} s; wc -l over all {} files: "
      "{:.4f} s; ratio {:.3f}\n",
      project_count, thread_count, listing, all_files.size(), wc_all, listing / wc_all);
  bool all_read = true;
  for (std::size_t i = 0; i < big_files.size(); ++i) {
    std::size_t message_count = 0;
    const double wc_big = seconds_of([&] { run_wc({big_files[i].string()}); });
    const double messages = seconds_of([&] {
      message_count =
          agentd::agent_projects::list_thread_messages("claude", big_threads[i], home).size();
    });
    all_read = all_read && message_count > 0;
    fmt::print(
        "list_thread_messages on the {:.0f} MiB thread: {} messages: {:.4f} s; wc -l on that "
        "file: {:.4f} s; ratio {:.2f} (aim: at most 3)\n",
        fs::file_size(big_files[i]) / 1048576.0, message_count, messages, wc_big,
        messages / wc_big);
  }

  std::error_code ignored;
  fs::remove_all(home, ignored);
  // Only completeness decides the exit status: all projects and threads listed, and messages found
  // in every large thread. The ratios are printed but not enforced.
  return project_count == kProjects && thread_count == kSessions && all_read ? 0 : 1;
}
