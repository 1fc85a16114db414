#pragma once
// Dispatch of the panel's commands by exact name (the contract is desktop/bridge/CONTRACT.md).
//
// A command is registered once, by name, with the reader of its arguments and its handler:
//   - a synchronous command runs inside dispatch(), on the user-interface thread;
//   - a task command runs as a task on the asynchronous runtime; its answer is handed back
//     to the user-interface thread.
// The arguments are read, and a reader's failure answered as the framework's argument
// error, before any handler runs. A name nobody registered is answered "command NAME not
// found". Handlers answer a JSON value or a failure: a TesselError (reaches the page as
// {"code","message"}) or, rarely, a FrameworkError (reaches it as plain text).
//
// Lifetimes: the dispatcher keeps each registration alive while a task of it runs, so a
// coroutine lambda's captures stay valid for the whole task. Task handlers take their
// arguments by value. Destroying the dispatcher cancels the tasks still running; their
// pages get command_abandoned() if the user-interface thread still takes replies.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <asio/any_io_executor.hpp>

#include "agent_tessel_desktop_lib/bridge/args.hpp"
#include "agent_tessel_desktop_lib/bridge/envelope.hpp"
#include "agentd/types/error.hpp"
#include "quorvel/rt/task.hpp"

namespace agent_tessel_desktop_lib::bridge {

// Who sent the message: the label of the window whose page posted it ("main").
struct Caller {
  std::string window;
};

using CommandError = std::variant<agentd::types::TesselError, FrameworkError>;
// `return agentd::types::fail(code, message);` and `return Json(nullptr);` both convert.
using CommandResult = std::expected<Json, CommandError>;

template <class T>
using ArgsReader = std::function<ArgResult<T>(const Args&)>;

template <class T>
using SyncHandler = std::function<CommandResult(const Caller&, T)>;
template <class T>
using TaskHandler = std::function<quorvel::rt::Task<CommandResult>(Caller, T)>;

// For commands without arguments: whatever the page sends in "args" is ignored.
struct NoArgs {};
ArgResult<NoArgs> no_args(const Args&);

class Dispatcher {
 public:
  // Called exactly once per dispatch, always on the user-interface thread.
  using Reply = std::move_only_function<void(std::string reply_text)>;
  // Runs the work on the user-interface thread later (never inline).
  using UiPoster = std::function<void(std::move_only_function<void()>)>;

  Dispatcher(asio::any_io_executor runtime, UiPoster post_to_ui);
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Registration happens before the page can post. Refused (false): a name registered
  // twice, and a panel command (panel_commands.hpp) registered in the other mode.
  template <class T>
  bool add_sync(std::string name, ArgsReader<T> read, SyncHandler<T> run);
  template <class T>
  bool add_task(std::string name, ArgsReader<T> read, TaskHandler<T> run);

  bool has(std::string_view name) const;

  // On the user-interface thread: reads `text`, runs the command it names, replies.
  void dispatch(std::string_view text, Caller caller, Reply reply);

  // Task commands still running.
  std::size_t running() const;

 private:
  using SyncRun = std::move_only_function<CommandResult()>;
  using TaskRun = std::move_only_function<quorvel::rt::Task<CommandResult>()>;
  // Reads the arguments and binds them with the caller into one call of the handler.
  using BindSync = std::function<ArgResult<SyncRun>(const Args&, const Caller&)>;
  using BindTask = std::function<ArgResult<TaskRun>(const Args&, const Caller&)>;
  // A command is one or the other: which one says where it runs.
  using Entry = std::variant<BindSync, BindTask>;
  struct State;

  bool add(std::string name, std::shared_ptr<const Entry> entry);
  void spawn(std::string command, std::shared_ptr<const Entry> entry, TaskRun run, Reply reply);

  std::shared_ptr<State> state_;
};

std::string render_reply(const CommandResult& result);

template <class T>
bool Dispatcher::add_sync(std::string name, ArgsReader<T> read, SyncHandler<T> run) {
  BindSync bind = [read = std::move(read), run = std::move(run)](
                      const Args& args, const Caller& caller) -> ArgResult<SyncRun> {
    auto value = read(args);
    if (!value) return std::unexpected(std::move(value.error()));
    return SyncRun([&run, caller, value = std::move(*value)]() mutable {
      return run(caller, std::move(value));
    });
  };
  return add(std::move(name), std::make_shared<const Entry>(std::move(bind)));
}

template <class T>
bool Dispatcher::add_task(std::string name, ArgsReader<T> read, TaskHandler<T> run) {
  // `run` lives in the entry, which the spawned task keeps alive.
  BindTask bind = [read = std::move(read), run = std::move(run)](
                      const Args& args, const Caller& caller) -> ArgResult<TaskRun> {
    auto value = read(args);
    if (!value) return std::unexpected(std::move(value.error()));
    return TaskRun([&run, caller, value = std::move(*value)]() mutable {
      return run(std::move(caller), std::move(value));
    });
  };
  return add(std::move(name), std::make_shared<const Entry>(std::move(bind)));
}

}  // namespace agent_tessel_desktop_lib::bridge
