/*
 * Starts agent processes, keeps them in a map by process id, and answers for them until they are
 * pruned. A start spawns the agent behind a gate, records it, opens the gate, and then hands the
 * child and its pipes to tasks that outlive the call. Those tasks share a Managed object with this
 * code: stop sends a signal through it and waits for the supervisor to mark it finished, while
 * attach hands out its single input lease. Where locks nest, the order is state_lock, then
 * map_mutex_, then a mutex of one process.
 */
#include "agentd/process/process_manager.hpp"

#include <algorithm>
#include <utility>

#include "agentd/process/errors.hpp"
#include "agentd/process/orphaned_groups.hpp"
#include "agentd/types/time_text.hpp"
#include "agentd/types/uuid.hpp"
#include "agentd/types/words.hpp"
#include "process_tasks.hpp"
#include "quorvel/rt/timeout.hpp"
#include "quorvel/sys/pipe_stream.hpp"

namespace agentd::process {
namespace {

using quorvel::rt::Task;
using types::ProcessInfo;
using types::Result;
using types::process_state::is_finished;
namespace process_state = types::process_state;

// Registers before reading, so an end recorded between the read and the wait is seen.
Task<ProcessInfo> wait_until_finished(std::shared_ptr<Managed> managed) {
  // The shared_ptr taken by value keeps the process object alive through the wait, even if the map
  // drops its entry meanwhile.
  for (;;) {
    auto seen = managed->notify.generation();
    auto info = managed->snapshot();
    if (is_finished(info.state)) co_return info;
    // A wake-up may concern output or a lease rather than the state, so the loop reads the state
    // again each time. On cancellation the last snapshot is returned, which may still be
    // unfinished.
    auto cancelled = co_await managed->notify.wait_changed(seen);
    if (cancelled) co_return info;
  }
}

// The agent starts behind a gate: a shell that waits for one line on its standard input
// and then becomes the agent (exec keeps the pid and the start time). The host writes the
// line once the group's leader is recorded; a host killed before that closes the input,
// and the shell ends instead of leaving an agent nobody could find.
constexpr const char* kStartGate = "read -r line && exec \"$0\" \"$@\"";
constexpr const char* kGateShell = "/bin/sh";

// With sh -c, the first word after the script becomes $0 and the rest become $@. A program /opt/a
// with the argument -v therefore runs as /bin/sh -c kStartGate /opt/a -v, and the gate execs
// /opt/a -v with no quoting of its own.
quorvel::sys::Command behind_start_gate(quorvel::sys::Command agent) {
  std::vector<std::string> args = {"-c", kStartGate, agent.program};
  args.insert(args.end(), agent.args.begin(), agent.args.end());
  agent.program = kGateShell;
  agent.args = std::move(args);
  return agent;
}

// The agent's command line behind the start gate, in its working folder, on pipes.
quorvel::sys::Command gated_agent_command(const agent_adapters::AdapterSpec& spec,
                                          const quorvel::sys::Environment& environment,
                                          const std::filesystem::path& working_folder) {
  auto command = agent_adapters::command(spec, environment);
  // The arguments come from the spec and must be set before the wrapping, which copies them behind
  // the gate's own.
  command.args = spec.args;
  command = behind_start_gate(std::move(command));
  command.working_folder = working_folder.string();
  // The gate reads its line from standard input, so that has to be a pipe; start() wraps all three
  // ends in streams.
  command.stdin_mode = command.stdout_mode = command.stderr_mode = quorvel::sys::Stdio::Pipe;
  return command;
}

// Must run before the input writer takes over the pipe, so that this newline is the first byte the
// shell reads and no agent input is consumed by the gate.
void open_start_gate(asio::posix::stream_descriptor& stdin_pipe) {
  std::error_code ignored;  // a gate that already ended has nothing to open
  asio::write(stdin_pipe, asio::buffer("\n", 1), ignored);
}

// The placement is a by-value parameter, so it lives in the coroutine frame and is released only
// after the awaited task has ended.
Task<> keep_placed(quorvel::rt::Placement placement, Task<> task) {
  co_await std::move(task);
  (void)placement;
}

// Swapping the sender out under the lock makes the signal one-shot: of two concurrent stops, the
// first sends and the second finds nothing and merely waits for the same end. Sending happens
// after the lock is released.
void send_stop(Managed& managed) {
  std::optional<StopSignal::Sender> sender;
  {
    std::lock_guard lock(managed.stop_mutex);
    sender.swap(managed.stop);
  }
  if (sender) sender->send(true);
}

}  // namespace

// The supervisor holds the context by shared_ptr and reaches the store through Managed, so both
// remain usable after the manager is destroyed.
struct ProcessManager::Shared {
  std::shared_ptr<store::Store> store;
  std::shared_ptr<SupervisionContext> context;
};

// The clock is kept as a plain pointer and must outlive every supervisor, not just the manager. An
// empty on_change is accepted, since report() tests it before calling.
ProcessManager::ProcessManager(asio::any_io_executor executor, std::shared_ptr<store::Store> store,
                               std::shared_ptr<std::mutex> state_lock, ChangeCallback on_change,
                               ProcessManagerOptions options)
    : executor_(std::move(executor)),
      reactors_(options.reactors),
      shared_(std::make_shared<Shared>()),
      environment_(std::move(options.environment)),
      random_(options.random) {
  shared_->store = std::move(store);
  shared_->context = std::make_shared<SupervisionContext>(SupervisionContext{
      std::move(state_lock), std::make_shared<const ChangeCallback>(std::move(on_change)),
      options.clock});
}

// Kills the live groups and signals their supervisors without waiting for them; the supervisors
// own what they need and record the final state on their own. Holding info_mutex keeps a
// supervisor from publishing a finished state between the check and the kill.
ProcessManager::~ProcessManager() {
  std::lock_guard map(map_mutex_);
  for (auto& [id, managed] : processes_) {
    std::lock_guard info(managed->info_mutex);
    if (!types::is_live_state(managed->info.state)) continue;
    agent_adapters::terminate_group(managed->info.pid);
    std::optional<StopSignal::Sender> sender;
    {
      std::lock_guard stop(managed->stop_mutex);
      sender.swap(managed->stop);
    }
    if (sender) sender->send(true);
  }
}

// Forgets the finished processes with the smallest start times, ties broken by id, until
// kFinishedKept remain. Were that limit 3, five finished entries would lose the first two in
// sorted order. A session that still holds the Managed object keeps it alive after the erase.
void ProcessManager::prune_finished() {
  std::lock_guard map(map_mutex_);
  std::vector<std::pair<std::string, std::string>> finished;  // (started_at, process_id)
  for (auto& [id, managed] : processes_) {
    std::lock_guard info(managed->info_mutex);
    if (is_finished(managed->info.state)) finished.emplace_back(managed->info.started_at, id);
  }
  if (finished.size() <= kFinishedKept) return;
  std::sort(finished.begin(), finished.end());
  for (std::size_t i = 0; i < finished.size() - kFinishedKept; ++i) {
    processes_.erase(finished[i].second);
  }
}

// The leader is recorded before the gate opens: a host killed at any moment leaves
// either a gate that ends by itself or a record a later host can end the group by.
bool ProcessManager::record_started(const std::shared_ptr<Managed>& managed,
                                    quorvel::sys::Child& child) {
  const ProcessInfo& record = managed->info;
  bool saved = record_group_leader(*shared_->store, record.process_id, child.pid()).has_value();
  if (saved) {
    // Publishing, saving and reporting happen under one hold of state_lock, which the supervisor
    // also takes to record the end, so a final state cannot be reported ahead of the first one.
    // The callback runs with this mutex held and must not lock it again.
    std::lock_guard state(*shared_->context->state_lock);
    {
      std::lock_guard map(map_mutex_);
      processes_[record.process_id] = managed;
    }
    saved = shared_->store->save_process(record).has_value();
    if (saved) shared_->context->report(record);
  }
  if (saved) return true;
  // The gate is still closed here, so the agent itself has not run. The child is killed and reaped
  // before its leader record is forgotten; the other order could leave a live group that no record
  // names.
  agent_adapters::terminate_group(static_cast<std::uint32_t>(child.pid()));
  (void)child.kill();
  (void)child.wait_blocking();
  (void)shared_->store->forget_group_leader(record.process_id);
  std::lock_guard state(*shared_->context->state_lock);
  {
    std::lock_guard map(map_mutex_);
    processes_.erase(record.process_id);
  }
  // The entry may already have been saved or reported as running, so listeners get a failed copy
  // under the same id.
  ProcessInfo failed = record;
  failed.state = process_state::failed;
  shared_->context->report(failed);
  return false;
}

Result<ProcessInfo> ProcessManager::start(const agent_adapters::AdapterSpec& spec,
                                          std::string_view owner_device_id,
                                          const std::filesystem::path& working_folder) {
  // Finished processes stay in the list but do not count towards the limit. Pruning on each start
  // is what bounds how many of them pile up.
  auto records = list();
  auto live = std::count_if(records.begin(), records.end(), [](const ProcessInfo& info) {
    return types::is_live_state(info.state);
  });
  if (static_cast<std::size_t>(live) >= kMaxLiveProcesses) {
    return std::unexpected(errors::too_many_processes());
  }
  prune_finished();

  // The gate's shell starts whatever it is given: the agent's own program is checked here.
  if (!agent_adapters::is_executable(spec.executable)) {
    return std::unexpected(errors::spawn_failed());
  }
  const auto command = gated_agent_command(spec, environment_, working_folder);
  // With reactors configured, the owner device's id chooses where the tasks run; without them the
  // manager's own executor serves.
  const quorvel::rt::Placement placement = reactors_
                                               ? reactors_->place(std::string(owner_device_id))
                                               : quorvel::rt::Placement(executor_);
  const asio::any_io_executor& executor = placement.executor();
  auto strand = asio::make_strand(executor);
  auto spawned = quorvel::sys::spawn(strand, command);
  if (!spawned) return std::unexpected(errors::spawn_failed());
  std::unique_ptr<quorvel::sys::Child> child = std::move(*spawned);
  const auto pid = static_cast<std::uint32_t>(child->pid());
  auto stdin_pipe = quorvel::sys::make_pipe_stream(strand, std::move(child->stdin_pipe));
  auto stdout_pipe = quorvel::sys::make_pipe_stream(strand, std::move(child->stdout_pipe));
  auto stderr_pipe = quorvel::sys::make_pipe_stream(strand, std::move(child->stderr_pipe));
  if (!stdin_pipe || !stdout_pipe || !stderr_pipe) {
    agent_adapters::terminate_group(pid);
    return std::unexpected(errors::spawn_failed());  // the child is killed and reaped on drop
  }

  auto managed = std::make_shared<Managed>();
  managed->info = ProcessInfo{types::new_uuid_v4(*random_),
                              types::new_uuid_v4(*random_),
                              spec.id,
                              std::string(owner_device_id),
                              pid,
                              std::string(process_state::running),
                              types::system_time_text(shared_->context->clock->wall_now()),
                              std::nullopt};
  managed->store = shared_->store;
  // The sender stays in Managed for whoever stops the process, and the receiver goes to the
  // supervisor, which waits on it alongside the child's exit.
  auto [stop_sender, stop_receiver] = StopSignal::make();
  managed->stop.emplace(std::move(stop_sender));
  // Copied before the process becomes visible to others, so the caller gets the state as started
  // even if a stop or an exit changes it before this method returns.
  const ProcessInfo record = managed->info;

  if (!record_started(managed, *child)) return std::unexpected(errors::metadata_failed_on_start());

  // The gate opens only once both records are saved. The pipe is moved into the writer right
  // after, so this is the last point where it can be written directly.
  open_start_gate(*stdin_pipe);

  quorvel::rt::ScopedTask writer(executor,
                                 input_writer(shared_->context, managed, std::move(*stdin_pipe)),
                                 "agent input writer");
  quorvel::rt::ScopedTask stdout_drain(
      executor, drain(managed, std::move(*stdout_pipe), types::output_stream::standard_output),
      "agent stdout drain");
  quorvel::rt::ScopedTask stderr_drain(
      executor, drain(managed, std::move(*stderr_pipe), types::output_stream::standard_error),
      "agent stderr drain");
  // The supervisor keeps the placement: the device's reactor stays its while the agent runs.
  asio::co_spawn(
      strand,
      keep_placed(placement,
                  supervise(shared_->context, managed, std::move(child), std::move(stop_receiver),
                            std::move(writer), std::move(stdout_drain), std::move(stderr_drain))),
      quorvel::rt::LogEscapedException{"agent supervisor"});
  return record;
}

// Answers with the final record, or with termination_pending if the process has not finished
// within kStopWait; the supervisor carries on in that case. Stopping a finished process changes
// nothing and returns its record at once.
Task<Result<ProcessInfo>> ProcessManager::stop(std::string process_id, std::string generation) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto found = managed(process_id, generation);
  if (!found) co_return std::unexpected(found.error());
  auto managed = std::move(*found);
  {
    std::lock_guard state(*shared_->context->state_lock);
    std::lock_guard info(managed->info_mutex);
    // Only the move out of starting or running is reported, so a repeated stop does not announce
    // stopping twice or overwrite a finished state.
    if (managed->info.state == process_state::starting ||
        managed->info.state == process_state::running) {
      managed->info.state = process_state::stopping;
      shared_->context->report(managed->info);
    }
  }
  send_stop(*managed);
  auto finished = co_await quorvel::rt::with_timeout(*shared_->context->clock, kStopWait,
                                                     wait_until_finished(managed));
  if (!finished) co_return std::unexpected(errors::termination_pending());
  co_return std::move(*finished);
}

// Stops the live processes one after another. An error does not end the loop: the remaining
// processes are still stopped, and the first error is returned at the end.
Task<Result<>> ProcessManager::shutdown() {
  co_await asio::this_coro::throw_if_cancelled(false);
  std::optional<types::TesselError> first_error;
  for (const auto& record : list()) {
    if (!types::is_live_state(record.state)) continue;
    auto stopped = co_await stop(record.process_id, record.generation);
    if (!stopped && !first_error) first_error = stopped.error();
  }
  if (first_error) co_return std::unexpected(std::move(*first_error));
  co_return Result<>{};
}

// An unknown id and a known id with a different generation give different errors. The map lock is
// released before info_mutex is taken, and the shared_ptr keeps the entry valid in between.
Result<std::shared_ptr<Managed>> ProcessManager::managed(std::string_view process_id,
                                                         std::string_view generation) {
  std::shared_ptr<Managed> found;
  {
    std::lock_guard map(map_mutex_);
    auto entry = processes_.find(std::string(process_id));
    if (entry == processes_.end()) return std::unexpected(errors::process_not_owned());
    found = entry->second;
  }
  std::lock_guard info(found->info_mutex);
  if (found->info.generation != generation) return std::unexpected(errors::generation_stale());
  return found;
}

Result<ProcessInfo> ProcessManager::get(std::string_view process_id, std::string_view generation) {
  auto found = managed(process_id, generation);
  if (!found) return std::unexpected(found.error());
  return (*found)->snapshot();
}

std::vector<ProcessInfo> ProcessManager::list() {
  std::lock_guard map(map_mutex_);
  std::vector<ProcessInfo> records;
  records.reserve(processes_.size());
  for (auto& [id, managed] : processes_) records.push_back(managed->snapshot());
  return records;
}

// Checks run from the device's permission through ownership and state to the resume point, and the
// lease is taken last, so a refused attach leaves the current holder untouched.
Result<IoSession> ProcessManager::attach_options(
    std::string_view device_id, std::string_view process_id, std::string_view generation,
    const std::optional<wyr_protocol::IoResume>& resume, InputFraming framing) {
  if (auto allowed = shared_->store->authorize(device_id, types::permission::agent_io); !allowed) {
    return std::unexpected(allowed.error());
  }
  auto found = managed(process_id, generation);
  if (!found) return std::unexpected(found.error());
  auto managed = std::move(*found);
  {
    std::lock_guard info(managed->info_mutex);
    if (managed->info.owner_device_id != device_id) {
      return std::unexpected(errors::belongs_to_another_device());
    }
    const auto& state = managed->info.state;
    // A running process accepts any attach, a finished one only a resume. One that is stopping is
    // refused either way.
    if (!(state == process_state::running || (resume && is_finished(state)))) {
      return std::unexpected(errors::process_not_running());
    }
  }
  if (resume) {
    if (resume->previous_lease_id.empty() || resume->previous_lease_id.size() > kMaxLeaseBytes) {
      return std::unexpected(errors::prior_lease_required());
    }
    std::lock_guard output(managed->output_mutex);
    // An offset may equal the total but not pass it: with 500 bytes pushed, 500 resumes at the end
    // and 501 is refused. The totals count everything ever pushed, including bytes the ring has
    // since dropped.
    if (resume->stdout_offset > managed->output.stdout_total ||
        resume->stderr_offset > managed->output.stderr_total) {
      return std::unexpected(errors::checkpoint_ahead());
    }
  }
  std::string lease = types::new_uuid_v4(*random_);
  {
    std::lock_guard held(managed->lease_mutex);
    // One lease exists at a time. If A is held, only a resume that names A replaces it; a plain
    // attach or a resume naming B gets another_writer.
    const bool free_or_named =
        !managed->lease || (resume && *managed->lease == resume->previous_lease_id);
    if (!free_or_named) return std::unexpected(errors::another_writer());
    managed->lease = lease;
  }
  // The session that held the replaced lease wakes and fails its next check.
  managed->notify.notify_all();
  // A resume continues from its own offsets, and a new session with records framing starts at 0
  // and 0. Any other new session carries no checkpoint.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> checkpoint;
  if (resume) {
    checkpoint.emplace(resume->stdout_offset, resume->stderr_offset);
  } else if (framing == InputFraming::records) {
    checkpoint.emplace(0, 0);
  }
  return IoSession(std::string(device_id), std::move(lease), std::move(managed), checkpoint);
}

// Clears the lease of each process whose owner is no longer authorized, so the input writer
// refuses requests still queued under it. Sessions are woken in every case and have to check for
// themselves whether they still hold a lease.
void ProcessManager::notify_revocation() {
  std::lock_guard map(map_mutex_);
  for (auto& [id, managed] : processes_) {
    std::string owner;
    {
      std::lock_guard info(managed->info_mutex);
      owner = managed->info.owner_device_id;
    }
    if (!shared_->store->authorize(owner, types::permission::agent_io)) {
      std::lock_guard lease(managed->lease_mutex);
      managed->lease.reset();
    }
    managed->notify.notify_all();
  }
}

std::size_t ProcessManager::entry_count_ForTest() {
  std::lock_guard map(map_mutex_);
  return processes_.size();
}

}  // namespace agentd::process
