#include "agentd/network/io_stream.hpp"

#include <asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <cassert>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <variant>

#include "agentd/network/flow_errors.hpp"
#include "agentd/network/frame_exchange.hpp"
#include "agentd/process/process_manager.hpp"
#include "agentd/types/words.hpp"
#include "quorvel/json/json.hpp"
#include "quorvel/rt/timeout.hpp"
#include "quorvel/rt/wait_list.hpp"

namespace agentd::network {
namespace {

using namespace std::chrono_literals;
using agentd::process::IoSession;
using agentd::process::OutputEvent;
using agentd::types::Result;
using quorvel::rt::Task;
using wyr_protocol::Frame;
using wyr_protocol::IoChannel;
using wyr_protocol::IoFrame;

constexpr auto kInputFrameLimit = 60s;
constexpr std::size_t kInputQueued = 4;
constexpr std::size_t kMaxStdinFrame = 16384;
constexpr std::size_t kMaxChunk = 16384;
constexpr std::uint32_t kFrameOverhead = 128;
// Output events the pump takes ahead of the stream task, and the encoded output the stream
// task gathers before one write: an agent that writes fast is carried in large writes
// instead of one wake-up and one write per pipe read.
constexpr std::size_t kOutputQueued = 64;
constexpr std::size_t kOutputBatchBytes = 256 * 1024;

using OutputItem = Result<std::optional<OutputEvent>>;  // an event, the end, or an error
using types::output_stream::standard_error;
using types::output_stream::standard_output;

IoChannel channel_of(std::string_view stream) {
  return stream == standard_output ? IoChannel::Stdout : IoChannel::Stderr;
}

// Between the input reader, the output pump and the stream task. All three run on the
// stream's strand; each wait is a cancellation point.
struct Mailbox {
  std::mutex mutex;
  std::deque<Result<Frame>> input;  // at most kInputQueued
  std::deque<OutputItem> output;    // at most kOutputQueued; the session keeps the rest
  quorvel::rt::Notify changed;

  // Waits until `ready` holds (checked under the lock); false when cancelled first. A
  // cancellation is emitted once: a task that saw it in an earlier wait must not park again.
  template <class Ready>
  Task<bool> wait_until(Ready ready) {
    for (;;) {
      const bool aborted = co_await quorvel::rt::cancelled();
      if (aborted) co_return false;
      const auto seen = changed.generation();
      {
        std::lock_guard lock(mutex);
        if (ready()) co_return true;
      }
      if (auto ec = co_await changed.wait_changed(seen)) co_return false;
    }
  }
  // Waits for its cancellation: a producer that has given its last item.
  Task<> park() {
    co_await wait_until([] { return false; });
  }
};

// Reads the device's frames ahead of the stream task. An idle device may stay silent for
// any time between frames; a begun frame must be whole within 60 seconds. Stops (parks)
// after queueing its first error.
Task<> input_reader(FrameReceiver& receive, std::uint32_t frame_limit, quorvel::rt::Clock& clock,
                    Mailbox& box) {
  for (;;) {
    Result<Frame> item;
    auto started = co_await receive.wait_for_frame_start();
    if (!started) {
      item = std::unexpected(input_stream_closed());
    } else {
      auto reading = receive.read_frame(frame_limit);
      auto frame = co_await quorvel::rt::with_timeout(clock, kInputFrameLimit, std::move(reading));
      if (!frame)
        item = std::unexpected(input_frame_timed_out());
      else if (!*frame)
        item = std::unexpected(malformed_input_frame());
      else
        item = std::move(**frame);
    }
    const bool last = !item.has_value();
    if (!co_await box.wait_until([&] { return box.input.size() < kInputQueued; })) co_return;
    {
      std::lock_guard lock(box.mutex);
      box.input.push_back(std::move(item));
    }
    box.changed.notify_all();
    if (last) co_return co_await box.park();
  }
}

// Takes the session's output ahead of the stream task, so that no event is ever taken and
// then dropped by a race: only this task calls next(), and only while the queue has room.
Task<> output_pump(IoSession& session, Mailbox& box) {
  for (;;) {
    if (!co_await box.wait_until([&] { return box.output.size() < kOutputQueued; })) co_return;
    auto next = co_await session.next();
    const bool last = !next || !*next;
    {
      std::lock_guard lock(box.mutex);
      box.output.push_back(std::move(next));
    }
    box.changed.notify_all();
    if (last) co_return co_await box.park();
  }
}

// An unsigned decimal of at most 64 bits: digits only, an optional leading "+".
std::optional<std::uint64_t> parse_offset(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

class IoStream {
 public:
  IoStream(SendHalf& send, agentd::Daemon& daemon, std::string device_id,
           wyr_protocol::StreamOpen open, std::uint32_t frame_limit, quorvel::rt::Clock& clock,
           IoSession& session)
      : send_(send),
        daemon_(daemon),
        device_id_(std::move(device_id)),
        open_(std::move(open)),
        frame_limit_(frame_limit),
        chunk_size_(std::min<std::size_t>(frame_limit - kFrameOverhead, kMaxChunk)),
        clock_(clock),
        session_(session) {
    if (open_.resume) {
      expected_[std::string(standard_output)] = open_.resume->stdout_offset;
      expected_[std::string(standard_error)] = open_.resume->stderr_offset;
    }
  }

  // Handles input items one at a time and the queued output events in order, until the
  // exit frame or a failure.
  Task<Result<>> serve(Mailbox& box) {
    bool output_turn = false;  // alternates when both are ready: neither side can starve
    for (;;) {
      std::optional<Result<Frame>> input;
      std::deque<OutputItem> output;
      if (!co_await box.wait_until([&] { return !box.input.empty() || !box.output.empty(); })) {
        co_return std::unexpected(input_stream_closed());
      }
      {
        std::lock_guard lock(box.mutex);
        const bool take_output = !box.output.empty() && (output_turn || box.input.empty());
        if (take_output) {
          output.swap(box.output);
        } else {
          input = std::move(box.input.front());
          box.input.pop_front();
        }
        output_turn = !take_output;
      }
      box.changed.notify_all();
      if (input) {
        auto handled = co_await on_input(std::move(*input));
        if (!handled) co_return handled;
        continue;
      }
      auto ended = co_await on_outputs(std::move(output));
      if (ended) co_return std::move(*ended);
    }
  }

 private:
  // Checked for every chunk: the session's cached view of the device's permissions, which
  // a grant or revocation invalidates at once.
  Result<> allowed(std::span<const std::string_view> permissions) const {
    return session_.authorize(permissions);
  }

  // Encodes `frame` behind the frames already gathered in `pending`, in place.
  Result<> gather(IoFrame frame, std::string& pending) const {
    const Frame whole(std::move(frame));
    if (!whole.encode_to(frame_limit_, pending)) return std::unexpected(could_not_send_frame());
    return {};
  }

  Task<Result<>> flush(std::string& pending) {
    if (pending.empty()) co_return Result<>{};
    auto written = co_await write_encoded(send_, pending, clock_);
    pending.clear();
    co_return written;
  }

  // Handles each event in order, gathering its frames and writing them in runs of up to
  // kOutputBatchBytes; the frames of events handled before a failure, the end or an error
  // item are written first. Yields the stream's result once it has ended, else nothing.
  Task<std::optional<Result<>>> on_outputs(std::deque<OutputItem> items) {
    // Kept across calls: a fast agent's batches reuse one buffer instead of growing a new
    // one of a quarter mebibyte each time.
    std::string& pending = output_batch_;
    for (auto& item : items) {
      std::optional<Result<>> ended;
      if (!item) {
        ended = std::unexpected(std::move(item.error()));
      } else if (!*item) {
        auto flushed = co_await flush(pending);
        if (!flushed) co_return flushed;
        co_return co_await on_end();
      } else if (auto handled = on_output(std::move(**item), pending); !handled) {
        ended = std::move(handled);
      }
      if (ended || pending.size() >= kOutputBatchBytes) {
        auto flushed = co_await flush(pending);
        if (!flushed) co_return flushed;
      }
      if (ended) co_return ended;
    }
    auto flushed = co_await flush(pending);
    if (!flushed) co_return flushed;
    co_return std::nullopt;
  }

  Task<Result<>> on_input(Result<Frame> item) {
    if (!item) co_return std::unexpected(std::move(item.error()));
    const auto* frame = item->get_if<IoFrame>();
    if (!frame) co_return std::unexpected(io_frame_required());
    if (frame->channel != static_cast<std::int32_t>(IoChannel::Stdin) || frame->data.empty() ||
        frame->data.size() > kMaxStdinFrame) {
      co_return std::unexpected(invalid_stdin_frame());
    }
    if (auto ok = allowed(types::permission::agent_io); !ok) co_return ok;
    if (!open_.record_framed) co_return co_await session_.write(frame->data);

    // Records may span frames and one frame may end several: each piece ends just after a
    // newline, the last one possibly without.
    std::string_view data = frame->data;
    while (!data.empty()) {
      const auto newline = data.find('\n');
      const auto length = newline == std::string_view::npos ? data.size() : newline + 1;
      if (pending_.size() + length > process::kMaxInputRecord) {
        co_return std::unexpected(agent_record_too_large());
      }
      pending_.append(data.substr(0, length));
      data.remove_prefix(length);
      if (pending_.back() == '\n') {
        auto record = std::exchange(pending_, std::string());
        auto written = co_await session_.write_record(std::move(record));
        if (!written) co_return written;
      }
    }
    co_return Result<>{};
  }

  // Gathers the event's frames (a loss notice, then its chunks) into `pending`.
  Result<> on_output(OutputEvent event, std::string& pending) {
    if (auto ok = allowed(types::permission::agent_io); !ok) return ok;
    // The session writes every offset as a decimal number and names only "stdout" and
    // "stderr".
    const auto offset = parse_offset(event.offset);
    assert(offset);
    const auto found = expected_.find(event.stream);
    const std::uint64_t expected = found == expected_.end() ? 0 : found->second;
    if (event.gap || *offset != expected) {
      IoFrame notice;
      notice.channel = static_cast<std::int32_t>(IoChannel::Loss);
      notice.cursor = frame_counter_;
      notice.offset = *offset;
      notice.lost_bytes = *offset > expected ? *offset - expected : 0;
      notice.affected_channel =
          *offset == expected ? 0 : static_cast<std::int32_t>(channel_of(event.stream));
      if (auto gathered = gather(std::move(notice), pending); !gathered) return gathered;
    }
    expected_[event.stream] = *offset + event.data.size();
    assert(event.stream == standard_output || event.stream == standard_error);
    const IoChannel channel = channel_of(event.stream);

    const std::size_t size = event.data.size();
    for (std::size_t start = 0; start < size; start += chunk_size_) {
      IoFrame chunk;
      chunk.channel = static_cast<std::int32_t>(channel);
      // An event that fits one chunk gives its bytes up instead of copying them.
      if (size <= chunk_size_)
        chunk.data = std::move(event.data);
      else
        chunk.data = event.data.substr(start, chunk_size_);
      chunk.cursor = ++frame_counter_;
      chunk.offset = *offset + start;
      if (auto gathered = gather(std::move(chunk), pending); !gathered) return gathered;
    }
    return {};
  }

  Task<Result<>> on_end() {
    if (auto ok = allowed(std::array{types::permission::view}); !ok) co_return ok;
    auto record = daemon_.owned_process(device_id_, open_.process_id, open_.generation);
    if (!record) co_return std::unexpected(std::move(record.error()));
    IoFrame exit;
    exit.channel = static_cast<std::int32_t>(IoChannel::Exit);
    exit.exit_code = record->exit_code;
    std::string pending;
    if (auto gathered = gather(std::move(exit), pending); !gathered) co_return gathered;
    co_return co_await flush(pending);
  }

  SendHalf& send_;
  agentd::Daemon& daemon_;
  std::string device_id_;
  wyr_protocol::StreamOpen open_;
  std::uint32_t frame_limit_;
  std::size_t chunk_size_;
  quorvel::rt::Clock& clock_;
  IoSession& session_;
  std::map<std::string, std::uint64_t> expected_;  // next offset the device expects, per stream
  std::uint64_t frame_counter_ = 0;
  std::string pending_;       // a record-framed input record not yet ended by a newline
  std::string output_batch_;  // encoded output frames gathered for one write; empty between
};

}  // namespace

Task<Result<>> io_stream(SendHalf& send, FrameReceiver& receive,
                         std::shared_ptr<agentd::Daemon> daemon, std::string device_id,
                         wyr_protocol::StreamOpen open, std::uint32_t frame_limit,
                         quorvel::rt::Clock& clock) {
  if (open.cursor != 0) co_return std::unexpected(replay_cursor_unsupported());
  const auto framing = open.record_framed ? agentd::process::InputFraming::records
                                          : agentd::process::InputFraming::bytes;
  auto attached = daemon->processes().attach_options(device_id, open.process_id, open.generation,
                                                     open.resume, framing);
  if (!attached) co_return std::unexpected(std::move(attached.error()));
  IoSession& session = *attached;

  quorvel::json::Json body = quorvel::json::Json::object();
  body["lease_id"] = session.lease();
  const Frame acknowledgement = success("", quorvel::json::dump_compact(body));
  auto acknowledged = co_await write(send, acknowledgement, frame_limit, clock);
  if (!acknowledged) co_return acknowledged;

  // The three tasks end together: the first to finish (the stream task, unless the whole
  // stream was cancelled) cancels the other two, and the race returns only once all have
  // ended, so none outlives the session, the mailbox or the receiving half.
  Mailbox box;
  IoStream stream(send, *daemon, std::move(device_id), std::move(open), frame_limit, clock,
                  session);
  using namespace asio::experimental::awaitable_operators;
  auto serving = stream.serve(box);
  auto reading = input_reader(receive, frame_limit, clock, box);
  auto pumping = output_pump(session, box);
  auto serving_or_reading = std::move(serving) || std::move(reading);
  auto all = std::move(serving_or_reading) || std::move(pumping);
  auto ended = co_await std::move(all);
  if (ended.index() != 0) co_return std::unexpected(input_stream_closed());
  co_return std::move(std::get<0>(ended));
}

}  // namespace agentd::network
