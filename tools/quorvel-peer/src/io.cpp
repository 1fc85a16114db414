// io PROCESS_ID GENERATION [resume options]: follows one agent process on a process I/O
// stream. Its output goes to standard output and standard error, standard input goes to
// the agent; what is not output (the attachment, loss notices, the exit, where the run
// stopped) is written as JSON lines to the events file, standard error by default.

#include <sys/stat.h>
#include <unistd.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include <cstdio>
#include <fstream>
#include <iostream>

#include "connection_report.hpp"
#include "quorvel/peer_client/host_stream.hpp"
#include "quorvel/rt/wait_list.hpp"
#include "quorvel/sys/file_io.hpp"
#include "subcommands.hpp"

namespace quorvel::peer_tool {
namespace {

using peer_client::Failure;
using peer_client::HostStream;
using peer_client::Result;
using wyr_protocol::IoChannel;
using wyr_protocol::IoFrame;

using peer_client::kStepLimit;
constexpr std::size_t kMaxStdinFrame = 16384;

// Exit statuses besides 0 (the exit frame arrived) and 1 (a failure).
constexpr int kDetached = 3;

struct Attach {
  std::string process_id;
  std::string generation;
  std::uint64_t cursor = 0;
  std::optional<wyr_protocol::IoResume> resume;
  bool record_framed = false;
  std::optional<std::string> events_file;
};

std::optional<Attach> parse_attach(const std::vector<std::string>& arguments) {
  Attach attach;
  std::vector<std::string> positional;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const auto& arg = arguments[i];
    if (arg == "--record") {
      attach.record_framed = true;
      continue;
    }
    if (arg.rfind("--", 0) != 0) {
      positional.push_back(arg);
      continue;
    }
    if (i + 1 >= arguments.size()) return std::nullopt;
    const auto& value = arguments[++i];
    if (arg == "--previous-lease") {
      if (!attach.resume) attach.resume.emplace();
      attach.resume->previous_lease_id = value;
    } else if (arg == "--events") {
      attach.events_file = value;
    } else {
      auto count = parse_count(value);
      if (!count) return std::nullopt;
      if (arg == "--cursor") {
        attach.cursor = *count;
      } else if (arg == "--stdout-offset" || arg == "--stderr-offset") {
        if (!attach.resume) attach.resume.emplace();
        (arg == "--stdout-offset" ? attach.resume->stdout_offset : attach.resume->stderr_offset) =
            *count;
      } else {
        return std::nullopt;
      }
    }
  }
  if (positional.size() != 2) return std::nullopt;
  attach.process_id = positional[0];
  attach.generation = positional[1];
  return attach;
}

// Where output stopped, per stream: what a later run passes to resume.
struct Progress {
  std::uint64_t stdout_offset = 0;
  std::uint64_t stderr_offset = 0;
  std::string lease_id;
};

class Events {
 public:
  explicit Events(const std::optional<std::string>& file) {
    if (file) file_.open(*file, std::ios::app);
  }
  void write(const json::Json& line) {
    std::ostream& out = file_.is_open() ? static_cast<std::ostream&>(file_) : std::cerr;
    out << json::dump_compact(line) << std::endl;
  }

 private:
  std::ofstream file_;
};

// How the output side ended: the exit frame, or the stream's failure.
struct Ending {
  bool exited = false;
  std::optional<std::int32_t> exit_code;
  Failure failure;
};

// One of this command's outputs (standard output or standard error). Its bytes are
// written on a thread of `writers` while the frames keep arriving: what arrives during a
// write is gathered and goes out in the next one, so a fast stream costs one write per
// batch instead of one per frame, and a lone chunk is written as soon as it arrives. A
// slow reader holds back the frames (and so the host, by flow control) but not the
// endpoint, which shares the reactor's one thread. Nothing here writes these descriptors
// through stdio buffers or changes their flags.
class Output {
 public:
  Output(asio::thread_pool& writers, int fd) : writers_(writers), fd_(fd) {}

  // Queues `data`; waits only while more than kBacklog bytes are waiting.
  rt::Task<> write(std::string_view data) {
    co_await asio::this_coro::throw_if_cancelled(false);
    for (;;) {
      const auto seen = changed_.generation();
      if (failed_)
        co_return;  // a closed or failed output: the bytes are dropped, as a reader is gone
      if (pending_.size() < kBacklog) break;
      // g++ 12 mis-handles a co_await inside an if condition: await into a variable first.
      const auto aborted = co_await changed_.wait_changed(seen);
      if (aborted) co_return;
    }
    // A lone small chunk with nothing before it (a keystroke's echo, a line) goes out now, in
    // this turn: the reader sees it before the ACK for it leaves, not after. A full chunk of
    // a fast stream waits for the writer, which sends what arrived meanwhile with it.
    if (pending_.empty() && !writing_ && writes_now_ && data.size() <= kWrittenAtOnce) {
      if (!write_now(data)) {
        failed_ = true;
        changed_.notify_all();
        co_return;
      }
      if (data.empty()) co_return;
    }
    pending_.append(data);
    changed_.notify_all();
  }

  // Waits until every queued byte was written (or the output failed).
  rt::Task<> drain() {
    co_await asio::this_coro::throw_if_cancelled(false);
    for (;;) {
      const auto seen = changed_.generation();
      if (failed_ || (pending_.empty() && !writing_)) co_return;
      const auto aborted = co_await changed_.wait_changed(seen);
      if (aborted) co_return;
    }
  }

  // The writer; runs until cancelled. A write under way when it is cancelled runs to its end.
  rt::Task<> run() {
    co_await asio::this_coro::throw_if_cancelled(false);
    std::string batch;
    for (;;) {
      const auto seen = changed_.generation();
      if (pending_.empty() || failed_) {
        const auto aborted = co_await changed_.wait_changed(seen);
        if (aborted) co_return;
        continue;
      }
      batch.swap(pending_);
      std::string_view rest = batch;
      if (batch.size() <= kWrittenInPlace && writes_now_ && !write_now(rest)) failed_ = true;
      if (!rest.empty() && !failed_) {
        writing_ = true;
        changed_.notify_all();
        const bool written =
            co_await rt::run_blocking(writers_, [fd = fd_, rest] { return write_all(fd, rest); });
        writing_ = false;
        if (!written) failed_ = true;
      }
      batch.clear();
      changed_.notify_all();
      const bool cancelled = co_await rt::cancelled();
      if (cancelled) co_return;
    }
  }

 private:
  static constexpr std::size_t kBacklog = 1 << 20;
  // A batch this small (a lone chunk, an interactive agent's line) is written from the
  // reactor when the descriptor takes it at once: the reader sees it without a writer
  // thread being woken first. Larger batches stay on the writer threads, so that a fast
  // stream's copying does not hold up the endpoint.
  static constexpr std::size_t kWrittenInPlace = 16 * 1024;
  static constexpr std::size_t kWrittenAtOnce = 4 * 1024;

  // Writes what the descriptor takes now without waiting and drops it from `rest`; false
  // when the output failed. A descriptor that cannot write without waiting (a terminal, a
  // file) leaves it all in `rest`, now and from then on.
  bool write_now(std::string_view& rest) {
    auto written = sys::write_some_now(fd_, std::as_bytes(std::span(rest.data(), rest.size())));
    if (written) {
      rest.remove_prefix(*written);
      return true;
    }
    if (written.error() == std::errc::operation_not_supported) {
      writes_now_ = false;
      return true;
    }
    return written.error() == std::errc::resource_unavailable_try_again;
  }

  // A descriptor left non-blocking by whoever shares it waits until it takes more.
  static bool write_all(int fd, std::string_view data) {
    auto rest = std::as_bytes(std::span(data.data(), data.size()));
    while (!rest.empty()) {
      auto written = sys::write_some(fd, rest);
      if (written) {
        rest = rest.subspan(*written);
      } else if (written.error() == std::errc::resource_unavailable_try_again) {
        if (!sys::wait_writable(fd)) return false;
      } else {
        return false;
      }
    }
    return true;
  }

  asio::thread_pool& writers_;
  int fd_;
  // Touched only from the command's strand.
  std::string pending_;
  bool writing_ = false;
  bool failed_ = false;
  bool writes_now_ = true;
  rt::Notify changed_;
};

rt::Task<Ending> read_output(HostStream& stream, Progress& progress, Events& events, Output& out,
                             Output& err) {
  for (;;) {
    // An agent may stay silent for any time; the stream ends with the process or the connection.
    auto received = co_await stream.receive();
    if (!received) co_return Ending{false, std::nullopt, received.error()};
    const auto* frame = std::get_if<IoFrame>(&received->message);
    if (!frame) co_return Ending{false, std::nullopt, Failure::not_an_io_frame()};
    switch (static_cast<IoChannel>(frame->channel)) {
      case IoChannel::Stdout:
        co_await out.write(frame->data);
        progress.stdout_offset = frame->offset + frame->data.size();
        break;
      case IoChannel::Stderr:
        co_await err.write(frame->data);
        progress.stderr_offset = frame->offset + frame->data.size();
        break;
      case IoChannel::Loss:
        events.write({{"event", "loss"},
                      {"offset", frame->offset},
                      {"lost_bytes", frame->lost_bytes},
                      {"affected_channel", frame->affected_channel},
                      {"cursor", frame->cursor}});
        break;
      case IoChannel::Exit:
        co_return Ending{true, frame->exit_code, {}};
      default:
        co_return Ending{false, std::nullopt, Failure::input_frames_from_host()};
    }
  }
}

// Reads the output frames while the two writers run; whatever arrived before the end is
// written before it returns.
rt::Task<Ending> follow_output(HostStream& stream, Progress& progress, Events& events) {
  using namespace asio::experimental::awaitable_operators;
  // Declared first, so it is joined only after both outputs are gone.
  asio::thread_pool writers(2);
  Output out(writers, STDOUT_FILENO);
  Output err(writers, STDERR_FILENO);
  auto reading = [](HostStream& stream, Progress& progress, Events& events, Output& out,
                    Output& err) -> rt::Task<Ending> {
    auto ending = co_await read_output(stream, progress, events, out, err);
    co_await out.drain();
    co_await err.drain();
    co_return ending;
  }(stream, progress, events, out, err);
  auto writing_out = out.run();
  auto writing_err = err.run();
  auto writing = std::move(writing_out) && std::move(writing_err);
  auto ended = co_await (std::move(reading) || std::move(writing));
  if (ended.index() != 0) co_return Ending{false, std::nullopt, Failure::output_writers_ended()};
  co_return std::get<0>(std::move(ended));
}

// Reads standard input in pieces; the end of input reads as an empty piece.
class Input {
 public:
  explicit Input(asio::any_io_executor executor) : descriptor_(executor) {
    // A pipe or terminal is read asynchronously, so the run may end while input is still
    // open; a file (which the reactor cannot wait on) is read directly and never blocks long.
    std::error_code ec;
    const int fd = ::dup(STDIN_FILENO);
    if (fd >= 0) descriptor_.assign(fd, ec);
    if (fd < 0 || ec) {
      if (fd >= 0 && !descriptor_.is_open()) ::close(fd);
      direct_ = true;
    }
  }
  rt::Task<std::string> read() {
    std::string data(kMaxStdinFrame, '\0');
    if (direct_) {
      const ssize_t n = ::read(STDIN_FILENO, data.data(), data.size());
      data.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
      co_return data;
    }
    auto [ec, n] = co_await descriptor_.async_read_some(asio::buffer(data), rt::nothrow);
    data.resize(ec ? 0 : n);
    co_return data;
  }

 private:
  asio::posix::stream_descriptor descriptor_;
  bool direct_ = false;
};

// Sends standard input until it ends, then finishes the sending half (which detaches:
// the host ends the stream) and waits to be cancelled by the output side's end.
rt::Task<Failure> send_input(HostStream& stream, bool& finished) {
  Input input(co_await asio::this_coro::executor);
  for (;;) {
    auto data = co_await input.read();
    if (data.empty()) break;
    IoFrame frame;
    frame.channel = static_cast<std::int32_t>(IoChannel::Stdin);
    frame.data = std::move(data);
    const wyr_protocol::Frame whole = std::move(frame);
    auto sent = co_await stream.send(whole);
    if (!sent) co_return sent.error();
  }
  finished = true;
  stream.finish();
  asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(24 * 365));
  (void)co_await forever.async_wait(rt::nothrow);
  co_return Failure::stream_never_ended();
}

json::Json end_line(const char* reason, const Progress& progress) {
  return {{"event", "end"},
          {"reason", reason},
          {"stdout_offset", progress.stdout_offset},
          {"stderr_offset", progress.stderr_offset},
          {"lease_id", progress.lease_id}};
}

// A host that ends the connection (a revocation) may reset the stream before its close
// arrives; the close follows at once.
constexpr std::chrono::milliseconds kCloseAfterReset{2000};

// Reports a failed stream: as the connection's close when the connection ended with it,
// else as the stream's failure.
rt::Task<int> report_failure(peer::Connection& connection, const Failure& failure,
                             const Progress& progress, Events& events) {
  if (failure.code == "network_error") {
    auto closing = closed_within(connection, kCloseAfterReset);
    if (auto closed = co_await std::move(closing)) {
      auto line = end_line("closed", progress);
      line["closed"] = close_json(*closed);
      events.write(line);
      print_line({{"closed", close_json(*closed)}});
      co_return 1;
    }
  }
  auto line = end_line("failed", progress);
  line["code"] = failure.code;
  line["message"] = failure.message;
  events.write(line);
  co_return print_failure(failure);
}

rt::Task<int> follow(peer::Connection& connection, Attach attach, Events& events) {
  Progress progress;
  if (attach.resume) {
    progress.stdout_offset = attach.resume->stdout_offset;
    progress.stderr_offset = attach.resume->stderr_offset;
  }
  wyr_protocol::StreamOpen open;
  open.kind = static_cast<std::int32_t>(wyr_protocol::StreamKind::ProcessIo);
  open.process_id = attach.process_id;
  open.generation = attach.generation;
  open.cursor = attach.cursor;
  open.resume = attach.resume;
  open.record_framed = attach.record_framed;
  auto opening =
      HostStream::open(connection, std::move(open), peer_client::kLargestFrameLimit, kStepLimit);
  auto stream = co_await std::move(opening);
  if (!stream) co_return print_failure(stream.error());
  auto acknowledged = co_await stream->receive(kStepLimit);
  if (!acknowledged) co_return print_failure(acknowledged.error());
  const auto* ack = std::get_if<wyr_protocol::RpcResponse>(&acknowledged->message);
  auto body = ack ? json::parse_strict(ack->body_json) : std::nullopt;
  if (!body || !body->is_object() || !body->contains("lease_id") ||
      !(*body)["lease_id"].is_string()) {
    co_return print_failure(Failure::stream_not_acknowledged());
  }
  progress.lease_id = (*body)["lease_id"].get<std::string>();
  events.write({{"event", "attached"}, {"lease_id", progress.lease_id}});

  using namespace asio::experimental::awaitable_operators;
  bool finished = false;
  auto following = follow_output(*stream, progress, events);
  auto sending = send_input(*stream, finished);
  auto ended = co_await (std::move(following) || std::move(sending));
  if (ended.index() == 1) {
    auto reporting = report_failure(connection, std::get<1>(ended), progress, events);
    co_return co_await std::move(reporting);
  }
  auto ending = std::get<0>(std::move(ended));
  if (ending.exited) {
    events.write({{"event", "exit"},
                  {"exit_code", ending.exit_code ? json::Json(*ending.exit_code) : json::Json()}});
    events.write(end_line("exited", progress));
    co_return 0;
  }
  // Finishing input ends the host's side with "Input stream closed.": a detach.
  if (finished && ending.failure.code == "network_error" &&
      ending.failure.message == "Input stream closed.") {
    events.write(end_line("detached", progress));
    co_return kDetached;
  }
  auto reporting = report_failure(connection, ending.failure, progress, events);
  co_return co_await std::move(reporting);
}

rt::Task<int> run(HostDialler dialler, peer::EndpointId host, peer::SocketAddress address,
                  std::string alpn, std::chrono::milliseconds handshake_limit, Attach attach) {
  Events events(attach.events_file);
  auto connecting = dialler.connect(host, address, alpn, handshake_limit);
  auto connection = co_await std::move(connecting);
  if (!connection) co_return print_failure(Failure::network(connection.error()));
  auto following = follow(*connection, std::move(attach), events);
  const int status = co_await std::move(following);
  connection->close(0, "done");
  co_return status;
}

}  // namespace

int io(Tool& tool) {
  return run_against_host(tool, parse_attach, run);
}

}  // namespace quorvel::peer_tool
