// The host killed with SIGKILL at random moments during a stream of process starts and
// stops, and started again on the same data folder each time. Afterwards the store is
// whole, no operation ran its agent twice, every operation replays its result or reads
// "outcome_unknown", the processes of killed hosts read "lost", and no agent is left, nor
// anything an agent started. The test is the agents' child subreaper, as init is on a
// normal machine: an agent that outlives its host becomes the test's child, and once it
// ends it is reaped, so its pid is really gone.
//
// QUORVEL_CRASH_KILLS sets the number of kills (default 50), QUORVEL_CRASH_SEED the seed
// (default: from the clock; printed either way).

#include <signal.h>
#include <sqlite3.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agentd/types/records.hpp"
#include "quorvel/rt/runtime.hpp"
#include "quorvel/sys/fake_tools.hpp"
#include "quorvel/sys/testing.hpp"
#include "test_host_process.hpp"

namespace quorvel::test_host {
namespace {

using Json = quorvel::json::Json;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* kDevice = "phone";
constexpr const char* kReplayUnknown =
    "A previous attempt may have executed. Query process state; do not replay automatically.";
constexpr const char* kLostStop = "The process was lost when its host exited.";

int env_number(const char* name, int fallback) {
  const char* text = std::getenv(name);
  return text && *text ? std::atoi(text) : fallback;
}

// What the test knows of one operation identifier.
struct Operation {
  enum class Kind { start, stop } kind;
  Json args;
  enum class Outcome {
    in_doubt,     // its host died before answering
    succeeded,    // answered with a process record
    unfinished,   // failed after its reservation: reads "outcome_unknown" from then on
    lost_target,  // a stop refused because its process was lost; nothing reserved
  } outcome = Outcome::in_doubt;
  std::string process_id;  // of a succeeded operation
  int failed_in_run = -1;  // run of an unfinished one
};

const char* outcome_name(Operation::Outcome outcome) {
  switch (outcome) {
    case Operation::Outcome::in_doubt:
      return "in doubt";
    case Operation::Outcome::succeeded:
      return "succeeded";
    case Operation::Outcome::unfinished:
      return "unfinished";
    case Operation::Outcome::lost_target:
      return "lost target";
  }
  return "?";
}

struct Process {
  std::string generation;
  int run;  // the host run that started it
  bool stopped = false;
  std::optional<pid_t> pid;  // as its host answered it running
};

// What the agents noted of themselves: the pids that started in each working folder.
using AgentRuns = std::map<std::string, std::vector<pid_t>>;

// The SQLite file opened read-only, as nothing of the host's would open it.
class ReadOnlyDatabase {
 public:
  explicit ReadOnlyDatabase(const std::filesystem::path& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      sqlite3_close(db_);
      db_ = nullptr;
    }
  }
  ~ReadOnlyDatabase() { sqlite3_close(db_); }
  bool open() const { return db_ != nullptr; }

  // Every row of `sql`, each column as text ("<null>" for NULL); nullopt on an error.
  std::optional<std::vector<std::vector<std::string>>> rows(const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK)
      return std::nullopt;
    std::vector<std::vector<std::string>> result;
    int step;
    while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(statement); ++i) {
        const auto* text = sqlite3_column_text(statement, i);
        row.push_back(text ? reinterpret_cast<const char*>(text) : "<null>");
      }
      result.push_back(std::move(row));
    }
    sqlite3_finalize(statement);
    if (step != SQLITE_DONE) return std::nullopt;
    return result;
  }

 private:
  sqlite3* db_ = nullptr;
};

class CrashSafetyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    std::filesystem::create_directories(bin_);
    std::filesystem::create_directories(folder_ / "home");
    std::filesystem::create_directories(work_);
    // Each agent notes its pid and working folder, which names its operation. Half of
    // them never read their input and run on until a host ends them; the others start a
    // helper in their group, read their input and end when a killed host's end closes it,
    // leaving the helper behind.
    quorvel::sys::testing::write_fake_tool(
        bin_, "codex", "codex-cli 0.165.0",
        "echo \"$$ $(pwd)\" >> '" + log_.string() +
            "'\n"
            "case \"$(pwd)\" in *[02468]) exec sleep 600 ;; esac\n"
            "sleep 600 &\n"
            "exec cat\n");
  }

  void TearDown() override {
    host_.reset();
    // A failed test may leave agents of a killed host; none may outlive the test.
    for (pid_t pid : our_live_agents()) ::kill(pid, SIGKILL);
    reap_orphans();
  }

  // Reaps the agents that outlived their hosts and ended since. Only while no host runs:
  // a host is the test's one child of its own, reaped by its handle.
  static void reap_orphans() {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }

  // The processes that have the data folder's lock file open, one line each: what a
  // refused open needs to be told apart (a host, or a child of a killed one before its
  // exec).
  std::string lock_holders() const {
    const auto lock = std::filesystem::weakly_canonical(folder_ / "data" / "host.lock");
    std::string text;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code ignored;
      for (const auto& fd : std::filesystem::directory_iterator(entry.path() / "fd", ignored)) {
        if (std::filesystem::read_symlink(fd.path(), ignored) != lock) continue;
        const auto stat = quorvel::sys::testing::read_file(entry.path() / "stat");
        auto command = quorvel::sys::testing::read_file(entry.path() / "cmdline");
        std::replace(command.begin(), command.end(), '\0', ' ');
        text += fmt::format("\n  pid {} fd {} exe {}: {} | {}", name, fd.path().filename().string(),
                            std::filesystem::read_symlink(entry.path() / "exe", ignored).string(),
                            command, stat.substr(0, stat.find('\n')));
      }
    }
    return text.empty() ? " none" : text;
  }

  void start_host() {
    reap_orphans();
    auto environment = quorvel::sys::testing::fake_environment(bin_, folder_ / "home");
    // A sanitized host reports into files here rather than into nowhere.
    environment.set("ASAN_OPTIONS", "log_path=" + (folder_ / "sanitizer").string());
    environment.set("UBSAN_OPTIONS", "log_path=" + (folder_ / "sanitizer").string());
    host_ = std::make_unique<TestHostProcess>(runtime_.executor(), QUORVEL_TEST_HOST_BINARY,
                                              folder_ / "data", std::move(environment));
    ASSERT_TRUE(host_->started());
  }

  // The host has opened its folder and answers. When it does not, what it said (a refused
  // open is a line of its own before it exits) and was doing: its state, its threads' wait
  // channels, and who holds the lock.
  void expect_answering() {
    const auto opened = host_->call("get_snapshot");
    if (opened.contains("ok")) return;
    const auto proc = std::filesystem::path("/proc") / std::to_string(host_->pid());
    std::string threads;
    std::error_code ignored;
    for (const auto& task : std::filesystem::directory_iterator(proc / "task", ignored)) {
      threads += fmt::format("\n  thread {} {} in {}", task.path().filename().string(),
                             quorvel::sys::testing::read_file(task.path() / "comm"),
                             quorvel::sys::testing::read_file(task.path() / "wchan"));
    }
    std::string lines;
    for (const auto& line : host_->take_events()) lines += "\n  " + line.dump();
    ADD_FAILURE() << "run " << run_ << ": the host did not answer get_snapshot: " << opened.dump()
                  << "; its lines:" << lines
                  << "; its stat: " << quorvel::sys::testing::read_file(proc / "stat")
                  << "; threads:" << threads << "; holders of host.lock:" << lock_holders();
  }

  // What the sanitizers reported from any host run.
  std::string sanitizer_reports() const {
    std::string reports;
    for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
      if (entry.path().filename().string().starts_with("sanitizer")) {
        reports += quorvel::sys::testing::read_file(entry.path());
      }
    }
    return reports;
  }

  void pair() {
    ASSERT_EQ(host_->call("set_network",
                          {{"state", "ready"}, {"endpointId", std::string(64, 'a')}})["ok"],
              nullptr);
    auto session = host_->call("start_pairing");
    ASSERT_TRUE(session.contains("ok")) << session.dump();
    auto request =
        host_->call("submit_pair",
                    {{"token", session["ok"]["token"]}, {"deviceId", kDevice}, {"name", "Phone"}});
    ASSERT_TRUE(request.contains("ok")) << request.dump();
    auto approved =
        host_->call("approve_pairing", {{"requestId", request["ok"]["request_id"]},
                                        {"permissions", Json::array({"view", "session"})}});
    ASSERT_EQ(approved["ok"], nullptr) << approved.dump();
  }

  // Pids of live processes whose working folder lies in this test's work folder.
  std::vector<pid_t> our_live_agents() const {
    std::vector<pid_t> pids;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code ignored;
      const auto cwd = std::filesystem::read_symlink(entry.path() / "cwd", ignored).string();
      if (cwd.starts_with(work_.string() + "/") &&
          quorvel::sys::testing::process_alive(std::stoi(name))) {
        pids.push_back(std::stoi(name));
      }
    }
    return pids;
  }

  // Each agent start noted in the log, by working folder.
  AgentRuns agent_runs() const {
    AgentRuns runs;
    std::istringstream lines(quorvel::sys::testing::read_file(log_));
    for (std::string line; std::getline(lines, line);) {
      const auto space = line.find(' ');
      if (space != std::string::npos)
        runs[line.substr(space + 1)].push_back(std::stoi(line.substr(0, space)));
    }
    return runs;
  }

  // The starts this run answered with a running process that nothing stopped: a host
  // that lives on runs their agents, each of which notes itself.
  std::vector<std::string> started_in_this_run() const {
    std::vector<std::string> ids;
    for (const auto& [id, operation] : operations_) {
      if (operation.kind != Operation::Kind::start ||
          operation.outcome != Operation::Outcome::succeeded)
        continue;
      const Process& process = processes_.at(operation.process_id);
      if (process.run == run_ && !process.stopped) ids.push_back(id);
    }
    return ids;
  }

  void add_operation(const std::string& id, Operation::Kind kind, Json args) {
    Operation operation;
    operation.kind = kind;
    operation.args = std::move(args);
    operations_.emplace(id, std::move(operation));
  }

  std::string new_operation_id() { return "op-" + std::to_string(next_operation_++); }

  std::string fingerprint(const Operation& operation) const {
    Json object = Json::object();
    if (operation.kind == Operation::Kind::start) {
      object["agent"] = operation.args["agentId"];
      object["cwd"] = operation.args["cwd"];
      object["method"] = "start";
    } else {
      object["generation"] = operation.args["generation"];
      object["method"] = "stop";
      object["process"] = operation.args["processId"];
    }
    return quorvel::json::dump_compact(object);
  }

  // Sends an operation; false when the host was killed before the answer came.
  bool send(const std::string& id, Clock::time_point kill_at) {
    Operation& operation = operations_.at(id);
    const auto left =
        std::max(milliseconds(0), std::chrono::duration_cast<milliseconds>(kill_at - Clock::now()));
    const auto answer =
        host_->call(operation.kind == Operation::Kind::start ? "start_process" : "stop_process",
                    operation.args, left);
    expect_no_host_error();
    if (answer.is_null()) return false;
    check_answer(id, answer);
    return true;
  }

  // A host that cannot open its store says so in a line of its own and exits.
  void expect_no_host_error() {
    for (const auto& line : host_->take_events()) {
      EXPECT_FALSE(line.contains("error"))
          << "run " << run_ << ": " << line.dump() << "; holders of host.lock:" << lock_holders();
    }
  }

  void expect_unknown(const std::string& id, const Json& answer) {
    EXPECT_EQ(answer["error"]["code"], "outcome_unknown") << id << ": " << answer.dump();
    EXPECT_EQ(answer["error"]["message"], kReplayUnknown) << id << ": " << answer.dump();
  }

  // The record a succeeded operation answers, as it must look now.
  void expect_record(const std::string& id, const Json& answer) {
    const Operation& operation = operations_.at(id);
    ASSERT_TRUE(answer.contains("ok")) << id << ": " << answer.dump();
    const Json& record = answer["ok"];
    ASSERT_EQ(record["process_id"], operation.process_id) << id << ": " << answer.dump();
    const Process& process = processes_.at(operation.process_id);
    const bool ended = record["state"] == "exited" || record["state"] == "failed";
    if (process.stopped) {
      EXPECT_TRUE(ended) << id << ": " << answer.dump();
    } else if (process.run < run_) {
      // A stop whose answer its host took along may have ended it before the kill.
      if (!ended || !stop_may_have_run(operation.process_id)) {
        EXPECT_EQ(record["state"], "lost")
            << id << ": " << answer.dump() << "; stops: " << stops_of(operation.process_id);
        EXPECT_TRUE(record["pid"].is_null()) << id << ": " << answer.dump();
      }
    } else {
      EXPECT_EQ(record["state"], "running") << id << ": " << answer.dump();
    }
  }

  // A stop its host never answered: it may have ended the process before the kill. A
  // replay of such a stop reads "outcome_unknown", which leaves that doubt as it was.
  bool stop_may_have_run(const std::string& process_id) const {
    for (const auto& [id, operation] : operations_) {
      const bool doubtful = operation.outcome == Operation::Outcome::in_doubt ||
                            operation.outcome == Operation::Outcome::unfinished;
      if (operation.kind == Operation::Kind::stop && doubtful &&
          operation.args["processId"] == process_id) {
        return true;
      }
    }
    return false;
  }

  // The stop operations sent for a process and their outcomes, for a failure's message.
  std::string stops_of(const std::string& process_id) const {
    std::string text;
    for (const auto& [id, operation] : operations_) {
      if (operation.kind == Operation::Kind::stop && operation.args["processId"] == process_id) {
        text += fmt::format("{} ({}) ", id, outcome_name(operation.outcome));
      }
    }
    return text.empty() ? "none" : text;
  }

  // A process record answered to a start that ran now or before this run.
  void learn_started(const std::string& id, const Json& record) {
    Operation& operation = operations_.at(id);
    operation.outcome = Operation::Outcome::succeeded;
    operation.process_id = record["process_id"].get<std::string>();
    const bool now = record["state"] == "running";
    auto [it, added] = processes_.try_emplace(
        operation.process_id,
        Process{record["generation"].get<std::string>(), now ? run_ : -1, false, std::nullopt});
    if (added && now) live_.push_back(operation.process_id);
    if (now && record["pid"].is_number_integer())
      it->second.pid = static_cast<pid_t>(record["pid"].get<std::int64_t>());
    if (!now) {
      EXPECT_TRUE(record["state"] == "lost" || record["state"] == "exited")
          << id << ": " << record.dump();
    }
  }

  void learn_stopped(const std::string& id, const Json& record) {
    Operation& operation = operations_.at(id);
    operation.outcome = Operation::Outcome::succeeded;
    operation.process_id = record["process_id"].get<std::string>();
    EXPECT_TRUE(record["state"] == "exited" || record["state"] == "failed")
        << id << ": " << record.dump();
    if (auto it = processes_.find(operation.process_id); it != processes_.end())
      it->second.stopped = true;
    std::erase(live_, operation.process_id);
  }

  void check_answer(const std::string& id, const Json& answer) {
    Operation& operation = operations_.at(id);
    const bool start = operation.kind == Operation::Kind::start;
    const std::string code =
        answer.contains("error") ? answer["error"]["code"].get<std::string>() : "";
    switch (operation.outcome) {
      case Operation::Outcome::succeeded:
        expect_record(id, answer);
        return;
      case Operation::Outcome::unfinished:
        expect_unknown(id, answer);
        return;
      case Operation::Outcome::lost_target:
        EXPECT_EQ(answer["error"]["code"], "process_gone") << id << ": " << answer.dump();
        EXPECT_EQ(answer["error"]["message"], kLostStop) << id << ": " << answer.dump();
        return;
      case Operation::Outcome::in_doubt:
        break;
    }
    if (answer.contains("ok")) {
      if (start)
        learn_started(id, answer["ok"]);
      else
        learn_stopped(id, answer["ok"]);
    } else if (code == "outcome_unknown") {
      // Only a replay meets the ledger's doubt; a first attempt never does.
      expect_unknown(id, answer);
      operation.outcome = Operation::Outcome::unfinished;
      operation.failed_in_run = run_;
    } else if (start && (code == "resource_limit" || code == "process_failed")) {
      operation.outcome = Operation::Outcome::unfinished;
      operation.failed_in_run = run_;
    } else if (!start && code == "process_gone" && answer["error"]["message"] == kLostStop) {
      operation.outcome = Operation::Outcome::lost_target;
    } else {
      ADD_FAILURE() << id << ": " << answer.dump();
    }
  }

  // One host run: operations until the kill moment, then the kill.
  void run_until_killed(milliseconds lifetime, std::mt19937_64& random) {
    const auto kill_at = Clock::now() + lifetime;
    std::uniform_int_distribution<int> percent(0, 99);
    while (Clock::now() < kill_at) {
      const int roll = percent(random);
      std::string id;
      if (roll < 20 && !operations_.empty()) {
        // A replay of any operation so far.
        auto it = operations_.begin();
        std::advance(it,
                     std::uniform_int_distribution<std::size_t>(0, operations_.size() - 1)(random));
        id = it->first;
      } else if (roll < 45 && !live_.empty()) {
        const auto& process_id =
            live_[std::uniform_int_distribution<std::size_t>(0, live_.size() - 1)(random)];
        id = new_operation_id();
        add_operation(id, Operation::Kind::stop,
                      {{"deviceId", kDevice},
                       {"operationId", id},
                       {"processId", process_id},
                       {"generation", processes_.at(process_id).generation}});
      } else {
        id = new_operation_id();
        std::filesystem::create_directories(work_ / id);
        add_operation(id, Operation::Kind::start,
                      {{"deviceId", kDevice},
                       {"operationId", id},
                       {"agentId", "codex"},
                       {"cwd", (work_ / id).string()}});
      }
      if (!send(id, kill_at)) break;
    }
    expect_no_host_error();
    host_->kill_now();
    host_.reset();
    ++kills_;
  }

  void check_database_whole() {
    ReadOnlyDatabase db(folder_ / "data" / "host.sqlite3");
    ASSERT_TRUE(db.open());
    auto check = db.rows("PRAGMA integrity_check");
    ASSERT_TRUE(check);
    ASSERT_EQ(check->size(), 1u);
    EXPECT_EQ((*check)[0][0], "ok") << "after kill " << kills_;
  }

  // The ledger and the process records as the last host left them.
  void check_rows() {
    ReadOnlyDatabase db(folder_ / "data" / "host.sqlite3");
    ASSERT_TRUE(db.open());
    auto ledger = db.rows("SELECT peer, id, fingerprint, state, result FROM operations");
    ASSERT_TRUE(ledger);
    std::set<std::string> seen;
    for (const auto& row : *ledger) {
      const std::string& id = row[1];
      ASSERT_EQ(row[0], kDevice);
      ASSERT_TRUE(operations_.contains(id)) << id;
      seen.insert(id);
      const Operation& operation = operations_.at(id);
      EXPECT_EQ(row[2], fingerprint(operation)) << id;
      switch (operation.outcome) {
        case Operation::Outcome::succeeded: {
          EXPECT_EQ(row[3], "finished") << id;
          auto result = agentd::types::process_info_from_json(row[4]);
          ASSERT_TRUE(result) << id << ": " << row[4];
          EXPECT_EQ(result->process_id, operation.process_id) << id;
          break;
        }
        case Operation::Outcome::unfinished:
          // Reserved by the last run itself, or repaired at an open since.
          EXPECT_TRUE(row[3] == "unknown" ||
                      (row[3] == "reserved" && operation.failed_in_run == run_))
              << id << ": " << row[3];
          EXPECT_EQ(row[4], "<null>") << id;
          break;
        default:
          ADD_FAILURE() << id << " has a ledger row: " << row[3];
      }
    }
    for (const auto& [id, operation] : operations_) {
      if (operation.outcome == Operation::Outcome::succeeded ||
          operation.outcome == Operation::Outcome::unfinished) {
        EXPECT_TRUE(seen.contains(id)) << id << " has no ledger row";
      }
    }

    auto stored = db.rows("SELECT id, info FROM processes");
    ASSERT_TRUE(stored);
    for (const auto& row : *stored) {
      auto info = agentd::types::process_info_from_json(row[1]);
      ASSERT_TRUE(info) << row[1];
      EXPECT_EQ(info->process_id, row[0]);
      EXPECT_EQ(info->owner_device_id, kDevice);
      EXPECT_EQ(info->agent_id, "codex");
      auto known = processes_.find(info->process_id);
      const bool from_killed_run = known == processes_.end() || known->second.run < run_;
      if (from_killed_run) {
        EXPECT_TRUE(info->state == "lost" || info->state == "exited" || info->state == "failed")
            << row[1];
        if (info->state == "lost") {
          EXPECT_FALSE(info->pid) << row[1];
        }
      }
    }
  }

  quorvel::sys::testing::TempFolder temp_;
  std::filesystem::path folder_ = temp_.path();
  std::filesystem::path bin_ = folder_ / "bin";
  std::filesystem::path work_ = folder_ / "work";
  std::filesystem::path log_ = folder_ / "agents.log";
  quorvel::rt::Runtime runtime_{1, 1};
  std::unique_ptr<TestHostProcess> host_;
  std::map<std::string, Operation> operations_;
  std::map<std::string, Process> processes_;
  std::vector<std::string> live_;  // started in this run and not stopped
  int next_operation_ = 1;
  int run_ = 0;
  int kills_ = 0;
};

TEST_F(CrashSafetyTest, KilledHostsLeaveAWholeStoreAndOperationsThatReplayOrReadUnknown) {
  const int kills = env_number("QUORVEL_CRASH_KILLS", 50);
  const auto seed = static_cast<std::uint64_t>(
      env_number("QUORVEL_CRASH_SEED",
                 static_cast<int>(Clock::now().time_since_epoch().count() & 0x7fffffff)));
  std::printf("crash safety: seed %llu (QUORVEL_CRASH_SEED), %d kills\n",
              static_cast<unsigned long long>(seed), kills);
  std::mt19937_64 random(seed);
  std::uniform_int_distribution<int> lifetime_ms(0, 400);
  std::uniform_int_distribution<int> percent(0, 99);

  for (run_ = 0; run_ < kills; ++run_) {
    ASSERT_NO_FATAL_FAILURE(start_host());
    if (run_ == 0) {
      ASSERT_NO_FATAL_FAILURE(pair());
    } else if (percent(random) < 75) {
      // Most kills land while commands are in flight; the others during the host's own
      // opening, where it repairs what the last one left.
      ASSERT_NO_FATAL_FAILURE(expect_answering());
      if (HasFailure()) return;
    }
    live_.clear();
    run_until_killed(milliseconds(lifetime_ms(random)), random);
    ASSERT_NO_FATAL_FAILURE(check_database_whole());
    if (HasFailure()) return;
  }

  // A last host, left to answer: every operation once more.
  ASSERT_NO_FATAL_FAILURE(start_host());
  live_.clear();
  expect_answering();
  ASSERT_FALSE(HasFailure());
  for (const auto& [id, operation] : operations_) {
    ASSERT_TRUE(send(id, Clock::now() + std::chrono::seconds(30))) << id;
  }
  for (const auto& [id, operation] : operations_) {
    EXPECT_NE(operation.outcome, Operation::Outcome::in_doubt) << id;
  }
  // The agents of this host, which nobody kills, run before its shutdown ends them.
  for (const auto& id : started_in_this_run()) {
    EXPECT_TRUE(quorvel::sys::testing::eventually(
        [&] { return agent_runs().contains((work_ / id).string()); }, milliseconds(10000)))
        << id << ": its agent never noted itself though its host answered it running";
  }
  // The way a host ends when nobody kills it: its processes stopped, then closed.
  EXPECT_EQ(host_->call("shutdown")["ok"], nullptr);
  EXPECT_EQ(host_->close_and_wait(), 0);
  host_.reset();
  const std::string reports = sanitizer_reports();
  EXPECT_TRUE(reports.empty()) << reports.substr(0, 4000);

  EXPECT_EQ(kills_, kills);
  ASSERT_NO_FATAL_FAILURE(check_database_whole());
  ASSERT_NO_FATAL_FAILURE(check_rows());

  // Every agent ends once its host is gone (a killed host's agents at the next host's
  // open at the latest), and none ran twice for one operation.
  EXPECT_TRUE(quorvel::sys::testing::eventually(
      [&] {
        reap_orphans();
        return our_live_agents().empty();
      },
      milliseconds(10000)))
      << our_live_agents().size() << " agents outlived their hosts";
  // An agent runs only for a start its host reserved in the ledger first, and as the
  // process its host answered. Whether an agent of a killed host got as far as noting
  // itself depends on the kill's moment: the next host's open ends what its host left,
  // perhaps before the agent's first line.
  const auto runs = agent_runs();
  for (const auto& [cwd, pids] : runs) EXPECT_EQ(pids.size(), 1u) << cwd << " ran more than once";
  int started = 0;
  for (const auto& [cwd, pids] : runs) {
    const std::string id = std::filesystem::path(cwd).filename().string();
    const auto it = operations_.find(id);
    ASSERT_TRUE(it != operations_.end() && it->second.kind == Operation::Kind::start)
        << cwd << ": an agent of no start";
    const Operation& operation = it->second;
    EXPECT_TRUE(operation.outcome == Operation::Outcome::succeeded ||
                operation.outcome == Operation::Outcome::unfinished)
        << id
        << " ran its agent though the ledger never held it: " << outcome_name(operation.outcome);
    if (operation.outcome != Operation::Outcome::succeeded) continue;
    const auto& pid = processes_.at(operation.process_id).pid;
    if (pid) {
      EXPECT_EQ(pids.front(), *pid) << id << ": its agent is not the process answered";
    }
  }
  // Of the starts answered, those whose agent was ended before its first line.
  int ended_early = 0;
  for (const auto& [id, operation] : operations_) {
    if (operation.kind != Operation::Kind::start ||
        operation.outcome != Operation::Outcome::succeeded)
      continue;
    ++started;
    if (!runs.contains((work_ / id).string())) ++ended_early;
  }
  std::printf(
      "crash safety: %d kills, %zu operations, %d starts answered, %zu agents ran, %d agents "
      "ended before they noted themselves\n",
      kills_, operations_.size(), started, runs.size(), ended_early);
}

// An agent that reads its input ends with its killed host, but the helper it started
// stays in its group. Once the ended agent is reaped its pid names nothing, and the next
// host must still end the group.
TEST_F(CrashSafetyTest, AHelperOfAnAgentThatEndedWithItsHostEndsAtTheNextOpen) {
  ASSERT_NO_FATAL_FAILURE(start_host());
  ASSERT_NO_FATAL_FAILURE(pair());
  const std::string id = "op-1";  // an odd folder: the agent reads its input
  std::filesystem::create_directories(work_ / id);
  const auto started = host_->call("start_process", {{"deviceId", kDevice},
                                                     {"operationId", id},
                                                     {"agentId", "codex"},
                                                     {"cwd", (work_ / id).string()}});
  ASSERT_TRUE(started.contains("ok")) << started.dump();
  const auto leader = static_cast<pid_t>(started["ok"]["pid"].get<std::int64_t>());
  std::vector<pid_t> group;
  ASSERT_TRUE(quorvel::sys::testing::eventually([&] {
    group = our_live_agents();
    return group.size() == 2;
  })) << group.size()
      << " processes in the agent's folder";

  host_->kill_now();
  host_.reset();
  // The agent ends at the end of its input and, as the test's child now, is reaped.
  ASSERT_TRUE(quorvel::sys::testing::eventually([&] {
    int status = 0;
    const pid_t reaped = ::waitpid(leader, &status, WNOHANG);
    return reaped == leader || (reaped < 0 && errno == ECHILD);
  }));
  ASSERT_FALSE(quorvel::sys::testing::proc_stat(leader)) << "the ended agent's pid is still taken";
  const auto left = our_live_agents();
  ASSERT_EQ(left.size(), 1u) << "the helper runs on";
  EXPECT_NE(left[0], leader);

  ASSERT_NO_FATAL_FAILURE(start_host());
  ASSERT_NO_FATAL_FAILURE(expect_answering());
  EXPECT_TRUE(quorvel::sys::testing::eventually([&] { return our_live_agents().empty(); }))
      << "the helper outlived the next open";
  const auto lost = host_->call("stop_process", {{"deviceId", kDevice},
                                                 {"operationId", "stop-1"},
                                                 {"processId", started["ok"]["process_id"]},
                                                 {"generation", started["ok"]["generation"]}});
  EXPECT_EQ(lost["error"]["message"], kLostStop) << lost.dump();
}

}  // namespace
}  // namespace quorvel::test_host
