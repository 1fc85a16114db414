/*
 * Carries a posted text through parsing, lookup and argument reading to a handler, and turns the
 * outcome into reply text. A synchronous command replies before dispatch() returns; a task command
 * goes to spawn(), which records it as running, starts it on its own strand and replies through
 * the user-interface poster. The state is shared with each task's completion. The command table
 * has no lock, so registration must be over before dispatching starts.
 */
#include "agent_tessel_desktop_lib/bridge/dispatcher.hpp"

#include <map>
#include <mutex>

#include <asio.hpp>

#include "agent_tessel_desktop_lib/bridge/panel_commands.hpp"

namespace agent_tessel_desktop_lib::bridge {

ArgResult<NoArgs> no_args(const Args&) {
  return NoArgs{};
}

std::string render_reply(const CommandResult& result) {
  if (result) return value_reply(*result);
  if (const auto* error = std::get_if<agentd::types::TesselError>(&result.error())) {
    return error_reply(*error);
  }
  return framework_reply(std::get<FrameworkError>(result.error()));
}

struct Dispatcher::State {
  State(asio::any_io_executor executor, UiPoster poster)
      : runtime(std::move(executor)), post_to_ui(std::move(poster)) {}

  // One running task command: its cancellation signal, emitted on its own strand.
  struct Running {
    // A strand per task keeps the signal's emission from overlapping the coroutine's steps, as
    // cancellation_signal is not thread-safe.
    explicit Running(asio::any_io_executor executor) : strand(asio::make_strand(executor)) {}
    asio::strand<asio::any_io_executor> strand;
    asio::cancellation_signal signal;
  };

  asio::any_io_executor runtime;
  UiPoster post_to_ui;
  // std::less<> allows lookup by string_view without building a string.
  std::map<std::string, std::shared_ptr<const Entry>, std::less<>> entries;

  mutable std::mutex mutex;  // guards `running` and `next_id`; never held across a wait
  std::map<std::uint64_t, std::shared_ptr<Running>> running;
  std::uint64_t next_id = 0;
};

Dispatcher::Dispatcher(asio::any_io_executor runtime, UiPoster post_to_ui)
    : state_(std::make_shared<State>(std::move(runtime), std::move(post_to_ui))) {}

Dispatcher::~Dispatcher() {
  std::lock_guard lock(state_->mutex);
  for (auto& [id, task] : state_->running) {
    // Posted, not emitted here, because this thread is outside the task's strand. The captured
    // pointer keeps the signal alive even if the completion erases the task first. Nothing waits
    // for the tasks to end.
    asio::post(task->strand, [task] { task->signal.emit(asio::cancellation_type::terminal); });
  }
}

bool Dispatcher::add(std::string name, std::shared_ptr<const Entry> entry) {
  const auto mode = panel_command_mode(name);
  // For hide_panel the left side is true; a BindTask entry makes the right side false, so it is
  // refused. An unlisted name has no mode and may register either way.
  if (mode && (*mode == RunsOn::ui_thread) != std::holds_alternative<BindSync>(*entry))
    return false;
  // emplace keeps the first entry when the name is taken, and second is then false.
  return state_->entries.emplace(std::move(name), std::move(entry)).second;
}

bool Dispatcher::has(std::string_view name) const {
  return state_->entries.contains(name);
}

std::size_t Dispatcher::running() const {
  std::lock_guard lock(state_->mutex);
  return state_->running.size();
}

void Dispatcher::dispatch(std::string_view text, Caller caller, Reply reply) {
  auto invocation = parse_invocation(text);
  if (!invocation) return reply(framework_reply(invocation.error()));
  const auto found = state_->entries.find(invocation->command);
  if (found == state_->entries.end()) {
    return reply(framework_reply(unknown_command(invocation->command)));
  }
  const auto& entry = found->second;
  const Args args(invocation->args);
  if (const auto* bind_sync = std::get_if<BindSync>(entry.get())) {
    auto run = (*bind_sync)(args, caller);
    if (!run) return reply(framework_reply(invalid_arguments(invocation->command, run.error())));
    return reply(render_reply((*run)()));
  }
  auto run = std::get<BindTask>(*entry)(args, caller);
  if (!run) return reply(framework_reply(invalid_arguments(invocation->command, run.error())));
  // The bound call refers to the handler inside the entry, so a share of the entry travels with
  // it.
  spawn(std::move(invocation->command), entry, std::move(*run), std::move(reply));
}

void Dispatcher::spawn(std::string command, std::shared_ptr<const Entry> entry, TaskRun run,
                       Reply reply) {
  auto task = std::make_shared<State::Running>(state_->runtime);
  std::uint64_t id;
  {
    std::lock_guard lock(state_->mutex);
    id = state_->next_id++;
    // Recorded before the coroutine starts; a fast task could otherwise erase its id first and
    // then stay counted forever.
    state_->running.emplace(id, task);
  }
  // The state is shared with the completion, which may run after the dispatcher is gone;
  // the reply goes back through the poster, so the page's reply object is touched only
  // on the user-interface thread.
  auto completion = [state = state_, id, command, reply = std::move(reply)](
                        std::exception_ptr error, CommandResult result) mutable {
    {
      // Released before the reply is rendered and posted, so the poster never runs under this
      // lock.
      std::lock_guard lock(state->mutex);
      state->running.erase(id);
    }
    if (error) {
      quorvel::rt::LogEscapedException{"command " + command}(error);
      // An escaped exception leaves no usable result, so the page gets this text in its place.
      result = std::unexpected(CommandError(command_abandoned(command)));
    }
    state->post_to_ui([reply = std::move(reply), text = render_reply(result)]() mutable {
      reply(std::move(text));
    });
  };
  // The coroutine lambda owns both captures until it finishes; entry is not used in the body but
  // keeps the handler behind run alive.
  asio::co_spawn(
      task->strand,
      [entry = std::move(entry), run = std::move(run)]() mutable
      -> quorvel::rt::Task<CommandResult> { co_return co_await run(); },
      asio::bind_cancellation_slot(task->signal.slot(), std::move(completion)));
}

}  // namespace agent_tessel_desktop_lib::bridge
