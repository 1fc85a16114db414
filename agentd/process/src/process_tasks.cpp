#include "process_tasks.hpp"

#include <signal.h>

#include <array>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>

#include "agent_adapters/adapter_spec.hpp"
#include "agentd/process/errors.hpp"
#include "agentd/types/words.hpp"
#include "quorvel/rt/timeout.hpp"

namespace agentd::process {
namespace {

using quorvel::rt::nothrow;
using quorvel::rt::Task;

// True when every byte was written within the limit. The write's own result decides,
// not which of the write and the timer finished first: a write that completed just as
// the limit ran out, or as the writer was aborted, was taken by the pipe.
Task<bool> write_within_limit(quorvel::rt::Clock& clock, asio::posix::stream_descriptor& pipe,
                              const std::string& data) {
  auto executor = co_await asio::this_coro::executor;
  auto [order, write_error, written, timer_error] =
      co_await asio::experimental::make_parallel_group(
          asio::async_write(pipe, asio::buffer(data), asio::experimental::deferred),
          asio::co_spawn(executor, clock.sleep_for(kInputWriteLimit), asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one(), nothrow);
  (void)order;
  (void)timer_error;
  co_return !write_error && written == data.size();
}

// Waits up to the grace for a task to end on its own, then aborts it and waits.
Task<> end_within_grace(quorvel::rt::Clock& clock, quorvel::rt::ScopedTask& task) {
  // g++ 12 mis-handles a co_await inside an if condition: await into a variable first.
  const bool ended = co_await quorvel::rt::with_timeout(clock, kDrainGrace, task.join());
  if (!ended) {
    task.cancel();
    co_await task.join();
  }
}

void close_input(const std::shared_ptr<Managed>& managed, asio::posix::stream_descriptor& pipe) {
  std::error_code ignored;
  pipe.close(ignored);
  managed->input.close();
}

}  // namespace

Task<> drain(std::shared_ptr<Managed> managed, asio::posix::stream_descriptor pipe,
             std::string_view stream_name) {
  co_await asio::this_coro::throw_if_cancelled(false);
  // Reads that find nothing return at once, so a busy pipe is read without a trip through
  // the reactor for every chunk.
  std::error_code ignored;
  pipe.non_blocking(true, ignored);
  std::array<char, kDrainReadSize> buffer;
  bool open = true;
  while (open) {
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buffer), nothrow);
    // The end of the pipe, a read error and an abort all end the drain.
    if (ec || n == 0) break;
    // Whatever else is already waiting in the pipe, a bounded number of reads at a
    // time (other tasks share this thread), with one wake-up for the lot.
    for (std::size_t reads = 1;; ++reads) {
      {
        std::lock_guard lock(managed->output_mutex);
        managed->output.push(stream_name, std::string_view(buffer.data(), n));
      }
      // A read that did not fill the buffer emptied the pipe: what comes after it is for
      // the next wait, whose first read is tried before it waits.
      if (reads == kDrainReadsPerWake || n < buffer.size()) break;
      n = pipe.read_some(asio::buffer(buffer), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) break;
      if (ec || n == 0) {
        open = false;
        break;
      }
    }
    managed->notify.notify_all();
    // An abort that came while a read's completion was queued reached no pending wait.
    const bool aborted = co_await quorvel::rt::cancelled();
    if (aborted) break;
  }
  {
    std::lock_guard lock(managed->output_mutex);
    if (managed->output.open > 0) --managed->output.open;
  }
  managed->notify.notify_all();
}

Task<> input_writer(std::shared_ptr<const SupervisionContext> context,
                    std::shared_ptr<Managed> managed, asio::posix::stream_descriptor stdin_pipe) {
  co_await asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    auto request = co_await managed->input.receive();
    if (!request) break;
    // An abort that came while the request's delivery was queued reached no pending wait;
    // the request is dropped unanswered, as the queued ones are.
    const bool aborted = co_await quorvel::rt::cancelled();
    if (aborted) break;
    bool lease_active;
    {
      std::lock_guard lock(managed->lease_mutex);
      lease_active = managed->lease && *managed->lease == request->lease;
    }
    if (!lease_active) {
      request->reply.send(std::unexpected(errors::input_lease_inactive()));
      continue;
    }
    if (auto allowed = managed->store->authorize(request->peer, types::permission::agent_io);
        !allowed) {
      request->reply.send(std::move(allowed));
      continue;
    }
    const bool written = co_await write_within_limit(*context->clock, stdin_pipe, request->data);
    if (written) {
      request->reply.send({});
      continue;
    }
    // Closed before the answer: a write its writer makes after it finds the queue closed.
    close_input(managed, stdin_pipe);
    // Part of the bytes may have reached the agent: never answer as a plain failure.
    request->reply.send(std::unexpected(errors::input_not_acknowledged()));
    co_return;
  }
  close_input(managed, stdin_pipe);
}

Task<> supervise(std::shared_ptr<const SupervisionContext> context,
                 std::shared_ptr<Managed> managed, std::unique_ptr<quorvel::sys::Child> child,
                 StopSignal::Receiver stop, quorvel::rt::ScopedTask writer,
                 quorvel::rt::ScopedTask stdout_drain, quorvel::rt::ScopedTask stderr_drain) {
  using namespace asio::experimental::awaitable_operators;
  co_await asio::this_coro::throw_if_cancelled(false);
  const pid_t pid = child->pid();
  auto& clock = *context->clock;

  quorvel::sys::SysResult<quorvel::sys::ExitStatus> status =
      std::unexpected(std::make_error_code(std::errc::no_child_process));
  auto first = co_await (child->wait() || stop.receive());
  if (first.index() == 0) {
    status = std::get<0>(std::move(first));
  } else {
    (void)quorvel::sys::signal_group(pid, SIGTERM);
    auto graceful = co_await quorvel::rt::with_timeout(clock, kStopGrace, child->wait());
    if (graceful) {
      status = std::move(*graceful);
    } else {
      agent_adapters::terminate_group(static_cast<std::uint32_t>(pid));
      (void)child->kill();
      status = co_await child->wait();
    }
  }

  // Whatever the agent left in its group goes with it.
  agent_adapters::terminate_group(static_cast<std::uint32_t>(pid));
  // Closing the queue first drops the waiting writes, so an abort that finds the writer
  // between requests cannot leave it parked on the queue. A write in flight is cut short
  // (a descendant holding the pipe would otherwise keep it for its whole limit, past the
  // stop's budget); one the pipe had already taken is still answered as a success.
  managed->input.close();
  writer.cancel();
  co_await writer.join();
  // A descendant outside the group may hold a pipe open; its drain gets the grace.
  co_await end_within_grace(clock, stdout_drain);
  co_await end_within_grace(clock, stderr_drain);

  std::lock_guard state(*context->state_lock);
  types::ProcessInfo final_record = managed->snapshot();
  final_record.state = status ? types::process_state::exited : types::process_state::failed;
  final_record.exit_code =
      status && status->code ? std::optional<std::int32_t>(*status->code) : std::nullopt;
  // Stored before anyone can see it: a stop is answered and recorded as done once the
  // process reads as finished, and a host killed after that must not leave the record
  // "running" for the next host to turn into "lost".
  (void)managed->store->save_process(final_record);
  {
    std::lock_guard lock(managed->info_mutex);
    managed->info.state = final_record.state;
    managed->info.exit_code = final_record.exit_code;
  }
  {
    std::lock_guard lock(managed->output_mutex);
    managed->output.open = 0;
  }
  // The group is gone (it was killed above): no later host has anything to end. A
  // failure leaves a record that a later host finds naming no live process.
  (void)managed->store->forget_group_leader(final_record.process_id);
  context->report(final_record);
  managed->notify.notify_all();
}

}  // namespace agentd::process
