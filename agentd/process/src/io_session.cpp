/*
 * Delivers one process's output to a session and passes the session's input to the input writer,
 * checking the lease and the device's permissions first. next() loops: it takes one event from the
 * shared ring, reports the end, or waits on notify and checks everything again. Both kinds of
 * write end in write_bounded, which queues a request and waits for its one-shot reply. The read
 * position belongs to the session, while the ring, queue and lease live in the shared Managed
 * record.
 */
#include "agentd/process/io_session.hpp"

#include "agentd/process/errors.hpp"
#include "agentd/types/words.hpp"

namespace agentd::process {
namespace {

using quorvel::rt::Task;
using types::Result;

using types::output_stream::standard_error;
using types::output_stream::standard_output;

// The offset of the oldest retained chunk of `stream`, or its total when none is kept.
// Only the first chunk of the stream is looked for, and only while the cursor is behind
// the total: a cursor at the total is never behind the oldest retained offset.
std::optional<std::uint64_t> oldest_retained_beyond(const Ring& ring, std::string_view stream,
                                                    std::uint64_t cursor) {
  // As in the ring's totals, every name but standard output's counts as standard error.
  const bool output = stream == standard_output;
  const std::uint64_t total = output ? ring.stdout_total : ring.stderr_total;
  if (cursor >= total) return std::nullopt;
  std::uint64_t oldest = total;
  for (const auto& chunk : ring.chunks) {
    if ((chunk.stream == standard_output) == output) {
      oldest = chunk.offset;
      break;
    }
  }
  // With a total of 1000 and an oldest retained offset of 600, a cursor at 200 gives 600, while
  // one at 600 or 700 gives nullopt.
  if (cursor < oldest) return oldest;
  return std::nullopt;
}

}  // namespace

// permissions_ is built from managed_ and peer_, which works because members are initialised in
// declaration order and both are declared before it. managed must not be null, as its store is
// read here.
IoSession::IoSession(std::string peer, std::string lease, std::shared_ptr<Managed> managed,
                     std::optional<std::pair<std::uint64_t, std::uint64_t>> checkpoint)
    : checkpoint_(checkpoint),
      peer_(std::move(peer)),
      lease_(std::move(lease)),
      managed_(std::move(managed)),
      permissions_(std::make_unique<store::DevicePermissions>(managed_->store, peer_)) {}

// Moving the shared pointer leaves other.managed_ null, which keeps the moved-from session's
// destructor from releasing the lease that now belongs here.
IoSession::IoSession(IoSession&& other) noexcept
    : checkpoint_(other.checkpoint_),
      peer_(std::move(other.peer_)),
      lease_(std::move(other.lease_)),
      managed_(std::move(other.managed_)),
      permissions_(std::move(other.permissions_)),
      next_seq_(other.next_seq_),
      scan_from_seq_(other.scan_from_seq_) {}

IoSession::~IoSession() {
  if (!managed_) return;
  std::lock_guard lock(managed_->lease_mutex);
  // Compared before clearing, so a different lease granted since then stays in place.
  if (managed_->lease == lease_) managed_->lease.reset();
}

Result<> IoSession::authorize(std::span<const std::string_view> required) {
  return permissions_->authorize(required);
}

Result<> IoSession::check_lease() const {
  std::lock_guard lock(managed_->lease_mutex);
  if (managed_->lease && *managed_->lease == lease_) return {};
  return std::unexpected(errors::lease_revoked());
}

std::optional<OutputEvent> IoSession::take_locked(Ring& ring) {
  if (checkpoint_) {
    auto& [out_cursor, err_cursor] = *checkpoint_;
    // Loss is reported before any data. The notice moves the cursor up to the oldest retained
    // byte, so the next call does not report the same loss again.
    if (auto oldest = oldest_retained_beyond(ring, standard_output, out_cursor)) {
      out_cursor = *oldest;
      return OutputEvent{std::string(standard_output), std::to_string(*oldest), "", true};
    }
    if (auto oldest = oldest_retained_beyond(ring, standard_error, err_cursor)) {
      err_cursor = *oldest;
      return OutputEvent{std::string(standard_error), std::to_string(*oldest), "", true};
    }
    for (auto i = ring.position_of(scan_from_seq_); i < ring.chunks.size(); ++i) {
      const auto& chunk = ring.chunks[i];
      auto& cursor = chunk.stream == standard_output ? out_cursor : err_cursor;
      const std::uint64_t end = chunk.offset + chunk.data.size();
      if (end <= cursor) continue;
      // For a chunk of 50 bytes at offset 100 and a cursor at 120, skip is 20: the event starts at
      // offset 120 with 30 bytes, and the cursor moves to 150.
      const std::uint64_t skip = cursor > chunk.offset ? cursor - chunk.offset : 0;
      cursor = end;
      scan_from_seq_ = chunk.seq + 1;
      return OutputEvent{chunk.stream, std::to_string(chunk.offset + skip), chunk.data.substr(skip),
                         false};
    }
    return std::nullopt;
  }
  if (const auto i = ring.position_of(next_seq_); i < ring.chunks.size()) {
    const auto& chunk = ring.chunks[i];
    // If next_seq_ is 5 and the oldest retained chunk is 9, position_of gives 0 and gap is true.
    // Unlike the loss notices of offset mode, this event carries data as well.
    const bool gap = chunk.seq > next_seq_;
    next_seq_ = chunk.seq + 1;
    return OutputEvent{chunk.stream, std::to_string(chunk.offset), chunk.data, gap};
  }
  return std::nullopt;
}

Task<Result<std::optional<OutputEvent>>> IoSession::next() {
  // With throwing turned off, a cancelled wait comes back as a value, so the loop can return
  // wait_abandoned instead of leaving by an exception.
  co_await asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    // Registered before anything is read, so a signal during the checks is not lost.
    const auto seen = managed_->notify.generation();
    if (auto held = check_lease(); !held) co_return std::unexpected(held.error());
    if (auto allowed = authorize(types::permission::agent_io); !allowed) {
      co_return std::unexpected(allowed.error());
    }
    {
      std::lock_guard output(managed_->output_mutex);
      // The session changes only here, right before returning.
      if (auto event = take_locked(managed_->output)) co_return std::move(event);
      // Closed pipes alone do not end the output: until a finished state is recorded, the call
      // waits again. Taking info_mutex inside output_mutex follows the lock order of the Managed
      // record.
      if (managed_->output.open == 0) {
        std::lock_guard info(managed_->info_mutex);
        if (types::process_state::is_finished(managed_->info.state)) {
          co_return std::optional<OutputEvent>();
        }
      }
    }
    auto cancelled = co_await managed_->notify.wait_changed(seen);
    if (cancelled) co_return std::unexpected(errors::wait_abandoned());
  }
}

Task<Result<>> IoSession::write(std::string bytes) {
  return write_bounded(std::move(bytes), kMaxInputWrite);
}

Task<Result<>> IoSession::write_record(std::string bytes) {
  if (bytes.empty() || bytes.back() != '\n') {
    // The lambda captures nothing, so its coroutine does not depend on the closure object, which
    // is gone when this statement ends.
    return []() -> Task<Result<>> { co_return std::unexpected(errors::record_incomplete()); }();
  }
  return write_bounded(std::move(bytes), kMaxInputRecord);
}

Task<Result<>> IoSession::write_bounded(std::string bytes, std::size_t limit) {
  co_await asio::this_coro::throw_if_cancelled(false);
  if (bytes.size() > limit) co_return std::unexpected(errors::input_too_large());
  if (auto held = check_lease(); !held) co_return held;
  if (auto allowed = authorize(types::permission::agent_io); !allowed) {
    co_return allowed;
  }
  {
    std::lock_guard info(managed_->info_mutex);
    // The state may change once the lock is released. A queue closed after this check shows up
    // below as input_queue_full or, if the request was already waiting, as input_writer_closed.
    if (managed_->info.state != types::process_state::running)
      co_return std::unexpected(errors::process_exited());
  }
  auto [reply, answer] = OneShot<Result<>>::make();
  if (!managed_->input.try_send(WriteRequest{peer_, lease_, std::move(bytes), std::move(reply)})) {
    co_return std::unexpected(errors::input_queue_full());
  }
  auto answered = co_await answer.receive();
  if (!answered) co_return std::unexpected(errors::input_writer_closed());
  // The optional tells whether an answer came; the Result inside it is the input writer's own
  // verdict, passed on unchanged.
  co_return std::move(*answered);
}

}  // namespace agentd::process
