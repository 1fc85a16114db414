/*
 * Drives a Dispatcher end to end: JSON messages are dispatched on a user-interface loop, handlers
 * run either inside dispatch or as tasks on a runtime, and the exact reply text is compared.
 * UiLoop supplies both the thread that dispatches and the poster that brings task replies back to
 * it, and a future hands the Answer to the test thread. A command has to be registered before its
 * message is sent. The checks cover threads, forms of failure, refused registrations and
 * cancellation when the dispatcher is destroyed.
 */
#include "agent_tessel_desktop_lib/bridge/dispatcher.hpp"

#include <gtest/gtest.h>

#include <asio.hpp>

#include <atomic>
#include <future>
#include <thread>

#include "quorvel/rt/runtime.hpp"
#include "quorvel/sys/bounded_wait.hpp"

namespace agent_tessel_desktop_lib::bridge {
namespace {

using agentd::types::TesselError;

// A stand-in user-interface thread: one io_context on a thread of its own.
class UiLoop {
 public:
  // Members are built in declaration order, so work_ already holds the loop open when the thread
  // enters run(); without it run() could return at once on an empty queue.
  UiLoop() : work_(io_.get_executor()), thread_([this] { io_.run(); }) { id_ = thread_.get_id(); }
  ~UiLoop() {
    // Dropping the guard lets run() return after the queued handlers finish; otherwise join()
    // would never return.
    work_.reset();
    thread_.join();
  }
  Dispatcher::UiPoster poster() {
    return [this](std::move_only_function<void()> work) {
      // The move-only function sits behind a shared_ptr, so the posted lambda stays copyable and
      // its const call operator can still invoke it.
      asio::post(io_, [work = std::make_shared<std::move_only_function<void()>>(std::move(work))] {
        (*work)();
      });
    };
  }
  std::thread::id id() const { return id_; }

  // Dispatches `text` on this thread; the reply, and whether it came before dispatch
  // returned, through the future.
  struct Answer {
    std::string text;
    bool inline_reply;
    std::thread::id reply_thread;
  };
  // The dispatcher is captured by reference, so it must still exist when the loop gets to the
  // posted handler.
  std::future<Answer> dispatch(Dispatcher& dispatcher, std::string text) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    asio::post(io_, [&dispatcher, text = std::move(text), promise] {
      // A reply made inside dispatch still finds false here and counts as inline; a later one
      // finds true. A plain bool is enough as long as replies arrive on this loop's thread, where
      // it is also written.
      auto returned = std::make_shared<bool>(false);
      dispatcher.dispatch(text, Caller{"main"}, [promise, returned](std::string reply) {
        // set_value throws on a second call, so a command that replied twice would not go
        // unnoticed.
        promise->set_value(Answer{std::move(reply), !*returned, std::this_thread::get_id()});
      });
      *returned = true;
    });
    return future;
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  std::thread::id id_;
};

struct Flag {
  bool value;
};
// Passes on only the detail, such as "enabled must be a boolean"; the text before it, with the
// command name, is added outside the reader.
ArgResult<Flag> read_flag(const Args& args) {
  auto enabled = args.boolean("enabled");
  if (!enabled) return std::unexpected(enabled.error());
  return Flag{*enabled};
}

// Members are destroyed in reverse order, so dispatcher_ goes first, while the loop and runtime it
// was given still exist.
class BridgeDispatcher : public ::testing::Test {
 protected:
  std::string answer(std::string text) {
    auto reply = ui_.dispatch(dispatcher_, std::move(text));
    EXPECT_EQ(reply.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return reply.get().text;
  }

  quorvel::rt::Runtime runtime_{2, 1};
  UiLoop ui_;
  Dispatcher dispatcher_{runtime_.executor(), ui_.poster()};
};

TEST_F(BridgeDispatcher, SynchronousCommandRunsInsideDispatchOnTheUiThread) {
  // Needs no atomic: the handler writes it before the promise is set, and the test reads it only
  // after get() returns.
  std::thread::id ran_on;
  dispatcher_.add_sync<Flag>("set_autostart", read_flag,
                             [&](const Caller& caller, Flag flag) -> CommandResult {
                               ran_on = std::this_thread::get_id();
                               Json status = Json::object();
                               status["enabled"] = flag.value;
                               status["window"] = caller.window;
                               return status;
                             });
  auto reply =
      ui_.dispatch(dispatcher_, R"({"op":"invoke","cmd":"set_autostart","args":{"enabled":true}})");
  const auto got = reply.get();
  EXPECT_EQ(got.text, R"({"ok":true,"value":{"enabled":true,"window":"main"}})");
  EXPECT_TRUE(got.inline_reply);
  EXPECT_EQ(ran_on, ui_.id());
}

TEST_F(BridgeDispatcher, TaskCommandRunsOnTheRuntimeAndRepliesOnTheUiThread) {
  std::atomic<std::thread::id> ran_on;
  dispatcher_.add_task<NoArgs>(
      "get_snapshot", no_args, [&](Caller, NoArgs) -> quorvel::rt::Task<CommandResult> {
        // Stored before the wait, so it names the thread on which the handler's body started.
        ran_on = std::this_thread::get_id();
        // A real wait, so the reply cannot come from inside dispatch.
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
        co_await timer.async_wait(quorvel::rt::nothrow);
        co_return Json("snapshot");
      });
  // The unneeded member "x" does not cause a refusal: a command without arguments ignores what the
  // page sent.
  auto reply = ui_.dispatch(dispatcher_, R"({"op":"invoke","cmd":"get_snapshot","args":{"x":1}})");
  const auto got = reply.get();
  EXPECT_EQ(got.text, R"({"ok":true,"value":"snapshot"})");
  EXPECT_FALSE(got.inline_reply);
  EXPECT_EQ(got.reply_thread, ui_.id());
  EXPECT_NE(ran_on.load(), ui_.id());
}

TEST_F(BridgeDispatcher, FailuresReachThePageAsObjectOrText) {
  dispatcher_.add_task<NoArgs>(
      "refused", no_args, [](Caller, NoArgs) -> quorvel::rt::Task<CommandResult> {
        co_return agentd::types::fail("not_found", "Device is not paired.");
      });
  dispatcher_.add_sync<NoArgs>("framework", no_args, [](const Caller&, NoArgs) -> CommandResult {
    return std::unexpected(CommandError(FrameworkError{"plain"}));
  });
  dispatcher_.add_task<NoArgs>("throws", no_args,
                               [](Caller, NoArgs) -> quorvel::rt::Task<CommandResult> {
                                 throw std::runtime_error("fault");
                                 // Never reached, but it makes the lambda a coroutine. Without it
                                 // the exception would leave the call itself instead of the
                                 // running task.
                                 co_return Json(nullptr);
                               });
  EXPECT_EQ(answer(R"({"op":"invoke","cmd":"refused"})"),
            R"({"ok":false,"error":{"code":"not_found","message":"Device is not paired."}})");
  EXPECT_EQ(answer(R"({"op":"invoke","cmd":"framework"})"), R"({"ok":false,"error":"plain"})");
  EXPECT_EQ(answer(R"({"op":"invoke","cmd":"throws"})"),
            R"({"ok":false,"error":"command throws ended without an answer"})");
}

TEST_F(BridgeDispatcher, NothingRunsForAnUnknownNameOrUnreadableArguments) {
  // Atomic because the two handlers that count here belong to different threads, the loop's and
  // the runtime's.
  std::atomic<int> runs = 0;
  dispatcher_.add_sync<Flag>("set_autostart", read_flag, [&](const Caller&, Flag) -> CommandResult {
    ++runs;
    return Json(nullptr);
  });
  dispatcher_.add_task<Flag>("request_exit", read_flag,
                             [&](Caller, Flag) -> quorvel::rt::Task<CommandResult> {
                               ++runs;
                               co_return Json(nullptr);
                             });
  struct Case {
    const char* text;
    const char* reply;
  };
  // Names match exactly: a capital letter or a trailing space is an unknown command, and the kept
  // space explains the double space before "not found". A null "enabled" is reported as missing,
  // while the string "true" is reported as the wrong type.
  const Case cases[] = {
      {R"({"op":"invoke","cmd":"Set_autostart","args":{"enabled":true}})",
       R"({"ok":false,"error":"command Set_autostart not found"})"},
      {R"({"op":"invoke","cmd":"set_autostart "})",
       R"({"ok":false,"error":"command set_autostart  not found"})"},
      {R"({"op":"invoke","cmd":"set_autostart"})",
       R"({"ok":false,"error":"invalid args for command set_autostart: missing required key enabled"})"},
      {R"({"op":"invoke","cmd":"set_autostart","args":{"enabled":"true"}})",
       R"({"ok":false,"error":"invalid args for command set_autostart: enabled must be a boolean"})"},
      {R"({"op":"invoke","cmd":"request_exit","args":{"enabled":null}})",
       R"({"ok":false,"error":"invalid args for command request_exit: missing required key enabled"})"},
      {R"({"op":"invoke","cmd":"request_exit","args":{"confirmed":true}})",
       R"({"ok":false,"error":"invalid args for command request_exit: missing required key enabled"})"},
      {R"(not json)", R"({"ok":false,"error":"unreadable bridge message"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(answer(c.text), c.reply);
  }
  EXPECT_EQ(runs.load(), 0);
  // A name that is already taken is refused, and the second handler is not installed.
  EXPECT_FALSE(dispatcher_.add_sync<Flag>("set_autostart", read_flag,
                                          [](const Caller&, Flag) -> CommandResult { return {}; }));
}

TEST_F(BridgeDispatcher, APanelCommandRegistersOnlyInItsOwnMode) {
  const auto sync = [](const Caller&, NoArgs) -> CommandResult { return Json(nullptr); };
  const auto task = [](Caller, NoArgs) -> quorvel::rt::Task<CommandResult> {
    co_return Json(nullptr);
  };
  // Each of these names has a fixed mode: hide_panel is synchronous and get_snapshot is a task. A
  // refused attempt does not use up the name, so the correct registrations below still succeed.
  EXPECT_FALSE(dispatcher_.add_task<NoArgs>("hide_panel", no_args, task));
  EXPECT_FALSE(dispatcher_.add_sync<NoArgs>("get_snapshot", no_args, sync));
  EXPECT_TRUE(dispatcher_.add_sync<NoArgs>("hide_panel", no_args, sync));
  EXPECT_TRUE(dispatcher_.add_task<NoArgs>("get_snapshot", no_args, task));
  EXPECT_EQ(answer(R"({"op":"invoke","cmd":"hide_panel"})"), R"({"ok":true,"value":null})");
}

TEST(BridgeDispatcherLifetime, DroppingTheDispatcherCancelsItsRunningTasks) {
  quorvel::rt::Runtime runtime{2, 1};
  UiLoop ui;
  std::promise<void> started;
  auto dispatcher = std::make_unique<Dispatcher>(runtime.executor(), ui.poster());
  // The handler's captures live in the registration, which the task keeps alive after
  // the dispatcher is gone.
  dispatcher->add_task<NoArgs>(
      "wait", no_args,
      [&started, name = std::string("kept")](Caller, NoArgs) -> quorvel::rt::Task<CommandResult> {
        // An hour is far beyond the ten-second wait below, so only cancellation can bring the
        // reply in time.
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
        started.set_value();
        // The nothrow token hands the cancellation back as an error code, so the coroutine goes
        // on, reads its capture and returns a value.
        auto [ec] = co_await timer.async_wait(quorvel::rt::nothrow);
        co_return Json(ec == asio::error::operation_aborted ? name : "expired");
      });
  auto reply = ui.dispatch(*dispatcher, R"({"op":"invoke","cmd":"wait"})");
  // Without this wait the dispatcher could be gone before the loop used its reference, and there
  // would be no running task to cancel.
  quorvel::sys::testing::get_within(started.get_future(), "the command's start");
  EXPECT_EQ(dispatcher->running(), 1u);
  dispatcher.reset();
  ASSERT_EQ(reply.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // "kept" shows both that the wait was aborted and that the captured string outlived the
  // dispatcher. The handler's own value is delivered, not the "ended without an answer" text.
  EXPECT_EQ(reply.get().text, R"({"ok":true,"value":"kept"})");
}

}  // namespace
}  // namespace agent_tessel_desktop_lib::bridge
