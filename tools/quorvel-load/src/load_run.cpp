/*
 * Puts a paced RPC load on one host and reports what came back. run_load starts a drive_link for
 * each device, which binds with the device's key, takes its turn to dial and spawns a drive_stream
 * for each stream; a stream sends one request at a time at the moments the shared schedule gives.
 * If asked, a probe pushes the host past its limits half way through and checks how it refuses. A
 * wait group counts the spawned tasks: run_load waits for them, closes everything, waits again and
 * only then merges the links' tallies.
 */
#include "load_run.hpp"

#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include <atomic>
#include <memory>
#include <vector>

#include "device_keys.hpp"
#include "quorvel/peer/endpoint.hpp"
#include "quorvel/peer_client/host_stream.hpp"
#include "quorvel/rt/runtime.hpp"
#include "quorvel/rt/wait_group.hpp"
#include "token_schedule.hpp"

namespace quorvel::load {
namespace {

using Clock = std::chrono::steady_clock;
using peer_client::Failure;
using peer_client::HostStream;
using rt::WaitGroup;

// Also bounds the wait for a turn to dial; the probe allows twice this for all links to connect.
constexpr std::chrono::milliseconds kHandshakeLimit{10'000};
using peer_client::kStepLimit;
using wyr_protocol::kAlpn;
// The host answers by the request's deadline; allow for the way there and back.
constexpr std::chrono::milliseconds kAnswerMargin{10'000};
// The step between checks in wait_for. Paced streams sleep at most five of these, 100 ms, so they
// notice a burst soon.
constexpr std::chrono::milliseconds kPoll{20};
// How long the host may take to close a connection it refuses to serve further.
constexpr std::chrono::milliseconds kCloseLimit{5'000};
// A burst must be refused within the budget; past this the limiter is not working.
constexpr std::uint64_t kBurstCeiling = 4 * TokenSchedule::kHostBudget;

void spawn(asio::strand<asio::any_io_executor>& strand, rt::Task<> task, WaitGroup& group,
           std::string name) {
  // Counted before the task starts, so a quick task cannot call done first. The completion handler
  // runs after an exception too, so a failed task does not leave the waiter hanging. The group,
  // and whatever the task takes by reference, must outlive it.
  group.add();
  asio::co_spawn(
      strand, std::move(task),
      [&group, log = rt::LogEscapedException{std::move(name)}](std::exception_ptr error) {
        log(error);
        group.done();
      });
}

rt::Task<> sleep_until(Clock::time_point when) {
  asio::steady_timer timer(co_await asio::this_coro::executor, when);
  (void)co_await timer.async_wait(rt::nothrow);
}

std::string kind_of(const Failure& failure) {
  return failure.code + ": " + failure.message;
}

std::string kind_of(const peer::ConnectionClose& close) {
  // Closes not made by the peer get a prefix, so "close 1 stream limit" can only be the host's
  // doing. expect_close compares this text exactly.
  const std::string by = close.origin == peer::ConnectionClose::Origin::peer ? "" : "local ";
  switch (close.kind) {
    case peer::ConnectionClose::Kind::application:
      return by + "close " + std::to_string(close.code) + " " + close.reason;
    case peer::ConnectionClose::Kind::transport:
      return by + "transport close " + std::to_string(close.code);
    case peer::ConnectionClose::Kind::idle_timeout:
      return by + "idle timeout";
    case peer::ConnectionClose::Kind::endpoint_closed:
      return by + "endpoint closed";
    case peer::ConnectionClose::Kind::stateless_reset:
      return by + "stateless reset";
  }
  return "close";
}

std::string kind_of(const peer::EndpointError& error) {
  return std::string(peer::code_name(error.code)) + ": " + error.message;
}

// The host's answer to a stream past its request limit. Link::fail matches both code and message,
// so another failure with the same code still counts as an error.
const Failure kRequestLimitRefusal{"resource_limit",
                                   "Invalid RPC identifier or request limit exceeded."};

// One device's connection and what its streams saw. Its streams run on its strand, so
// the tallies need no lock; the probe sets the flags from its own strand.
struct Link {
  explicit Link(asio::any_io_executor executor) : strand(asio::make_strand(executor)) {}

  peer::Endpoint endpoint;
  peer::Connection connection;
  asio::strand<asio::any_io_executor> strand;
  Clock::time_point start;
  std::atomic<bool> connected{false};
  std::atomic<bool> burst{false};  // send without pacing until the host refuses
  std::atomic<bool> cut{false};    // a probe is making the host close this connection
  // Set before the streams are spawned and lowered by each as it ends. It is also zero before the
  // connection is made, so zero means finished only once `connected` holds.
  std::atomic<int> streams_running{0};

  std::vector<double> latencies_ms;
  std::uint64_t requests = 0;
  std::uint64_t skipped = 0;
  std::uint64_t cut_streams = 0;
  Tally refusals;
  Tally errors;
  // Stays at the clock's epoch until an answer arrives, so run_load's maximum passes over a link
  // without answers.
  Clock::time_point last_answer;

  // Sorts a failure by what the probe is doing. A network error on a connection being cut is
  // expected and merely counted, and the request limit's refusal is expected only in a burst. The
  // same failures at other times are errors.
  void fail(const Failure& failure) {
    if (cut && failure.code == "network_error")
      ++cut_streams;
    else if (burst && failure.code == kRequestLimitRefusal.code &&
             failure.message == kRequestLimitRefusal.message)
      refusals.add("stream " + kind_of(failure));
    else
      errors.add("stream " + kind_of(failure));
  }
};

rt::Task<peer_client::Result<HostStream>> open_rpc_stream(peer::Connection& connection) {
  wyr_protocol::StreamOpen open;
  open.kind = static_cast<std::int32_t>(wyr_protocol::StreamKind::Rpc);
  auto opening =
      HostStream::open(connection, std::move(open), peer_client::kLargestFrameLimit, kStepLimit);
  co_return co_await std::move(opening);
}

// Waits for the next token of stream `stream` (at once in a burst); false when the run
// is over for this stream.
rt::Task<bool> await_token(Link& link, const TokenSchedule& schedule, std::uint32_t stream,
                           std::uint64_t& n) {
  // Advances the caller's n past tokens that came too late: if token 5 has expired, it is counted
  // as skipped and token 6 is tried, whose request then carries the id "7".
  for (;; ++n) {
    if (link.burst) co_return n < kBurstCeiling;
    auto slot = schedule.request(stream, n);
    if (!slot) co_return false;
    const auto due = link.start + slot->at;
    // Sleeps in short steps instead of straight to the due time, since the probe may start a burst
    // meanwhile.
    while (!link.burst && Clock::now() < due) {
      auto sleeping = sleep_until(std::min(due, Clock::now() + kPoll * 5));
      co_await std::move(sleeping);
    }
    if (link.burst) co_return true;
    // A stream held up by a slow answer drops the tokens whose deadline has passed, so it does not
    // send them in a bunch afterwards.
    if (Clock::now() <= link.start + slot->deadline) co_return true;
    ++link.skipped;
  }
}

// Sends a request and waits for its answer before the next, so the latencies are not mixed up
// between requests. Each way out lowers streams_running, which the probe waits on to see the burst
// end.
rt::Task<> drive_stream(Link& link, const LoadSettings& settings, const TokenSchedule& schedule,
                        std::uint32_t stream_index) {
  auto opening = open_rpc_stream(link.connection);
  auto stream = co_await std::move(opening);
  if (!stream) {
    link.fail(stream.error());
    --link.streams_running;
    co_return;
  }
  // The request's own timeout, capped at 30 s, plus the margin: 5,000 ms waits 15 s, 60,000 ms
  // waits 40 s.
  const auto answer_limit =
      std::chrono::milliseconds(std::min<std::uint32_t>(settings.timeout_ms, 30'000)) +
      kAnswerMargin;
  for (std::uint64_t n = 0;; ++n) {
    auto waiting = await_token(link, schedule, stream_index, n);
    if (!co_await std::move(waiting)) break;
    wyr_protocol::RpcRequest request;
    request.rpc_id = std::to_string(n + 1);
    request.method = settings.method;
    request.body_json = settings.body;
    request.timeout_ms = settings.timeout_ms;
    // Copied before the request is moved into the frame, as the answer is checked against it.
    const std::string rpc_id = request.rpc_id;
    const wyr_protocol::Frame frame = std::move(request);
    const auto sent_at = Clock::now();
    auto sending = stream->send(frame);
    auto sent = co_await std::move(sending);
    if (!sent) {
      link.fail(sent.error());
      break;
    }
    auto receiving = stream->receive(answer_limit);
    auto answered = co_await std::move(receiving);
    if (!answered) {
      link.fail(answered.error());
      break;
    }
    const auto* response = std::get_if<wyr_protocol::RpcResponse>(&answered->message);
    // With one request under way, any other message or id means the stream is out of step, and
    // later answers could not be matched either.
    if (!response || response->rpc_id != rpc_id) {
      link.errors.add("stream answered out of order");
      break;
    }
    if (!response->error_code.empty()) {
      link.errors.add("rpc " + response->error_code + ": " + response->error_message);
      // An RPC error still answers the request, so the stream goes on; it adds no latency and does
      // not count as a request served.
      continue;
    }
    link.last_answer = Clock::now();
    ++link.requests;
    link.latencies_ms.push_back(
        std::chrono::duration<double, std::milli>(link.last_answer - sent_at).count());
  }
  // Reached after a failure as well as at the end of the schedule.
  stream->finish();
  --link.streams_running;
}

rt::Task<peer::Result<peer::Endpoint>> bind_device(asio::any_io_executor executor,
                                                   const LoadSettings& settings,
                                                   std::uint32_t device, Tally& errors) {
  auto key = device_key(settings.key_dir, device);
  if (!key) {
    errors.add("device key: " + key.error());
    // The tally keeps the key's own error; the caller gets a general bind failure in its place.
    co_return std::unexpected(peer::EndpointError::bind_failed());
  }
  auto builder = peer::Builder::empty().default_preset().secret_key(*key).alpns({kAlpn});
  // Binds to the wildcard address of the host's family, since an IPv4 socket could not reach an
  // IPv6 host.
  if (auto bound =
          builder.bind_address(peer::SocketAddress::unspecified(settings.address.family()));
      !bound) {
    co_return std::unexpected(bound.error());
  }
  co_return builder.bind(executor);
}

// Waits until `done` holds or `limit` passes; whether it holds.
template <class Done>
rt::Task<bool> wait_for(Done done, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!done() && Clock::now() < deadline) {
    auto sleeping = sleep_until(Clock::now() + kPoll);
    co_await std::move(sleeping);
  }
  // Asked once more after the deadline, so a condition met during the last sleep still counts.
  // `done` may therefore run again after it has returned true and must allow for that.
  co_return done();
}

// Handshakes under way at once: the host lets one address run only four, so the devices
// (all from this machine's address) dial in turn rather than be refused. Half of it, since
// the host counts a handshake until it confirmed it, a moment after the dial returned here.
constexpr int kDialsAtOnce = 2;

rt::Task<> drive_link(Link& link, const LoadSettings& settings, const TokenSchedule& schedule,
                      std::uint32_t device, WaitGroup& group, std::atomic<int>& dialing) {
  auto binding = bind_device(link.strand, settings, device, link.errors);
  auto endpoint = co_await std::move(binding);
  if (!endpoint) {
    link.errors.add("bind: " + kind_of(endpoint.error()));
    co_return;
  }
  link.endpoint = *endpoint;
  bool my_turn = false;
  auto turn = wait_for(
      [&dialing, &my_turn] {
        int now = dialing.load();
        // The exchange succeeds only if no other link changed the count since it was read;
        // otherwise the next poll tries again. my_turn keeps wait_for's final call from taking a
        // second slot.
        if (!my_turn && now < kDialsAtOnce) my_turn = dialing.compare_exchange_strong(now, now + 1);
        return my_turn;
      },
      kHandshakeLimit);
  // Without a turn no slot was taken, so the count is not lowered here.
  if (!co_await std::move(turn)) {
    link.errors.add("connect: no turn to dial");
    co_return;
  }
  auto connecting = link.endpoint.connect(settings.host, settings.address, kAlpn, kHandshakeLimit);
  auto connection = co_await std::move(connecting);
  // Gives the slot back before looking at the outcome, so a failed dial does not block the other
  // devices.
  dialing.fetch_sub(1);
  if (!connection) {
    link.errors.add("connect: " + kind_of(connection.error()));
    co_return;
  }
  link.connection = *connection;
  // The schedule's times count from here for this link, so waiting to dial does not make its first
  // tokens late.
  link.start = Clock::now();
  link.streams_running = static_cast<int>(settings.streams);
  // Set after the connection, the start time and the stream count, because the probe reads those
  // from another strand once it sees this flag.
  link.connected = true;
  for (std::uint32_t stream = 0; stream < settings.streams; ++stream) {
    // This task is itself still counted in the group, so the count cannot reach zero between two
    // spawns.
    spawn(link.strand, drive_stream(link, settings, schedule, stream), group, "load stream");
  }
}

// Opens one stream more on `link`, which the host must refuse by closing the
// connection with `expected` ("close 1 stream limit", for instance).
rt::Task<> expect_close(Link& link, std::string expected, Report& report) {
  // Set before the stream is opened, so that the link's running streams count the coming network
  // error as a cut and not as a failure.
  link.cut = true;
  auto opening = open_rpc_stream(link.connection);
  auto stream = co_await std::move(opening);
  if (stream) {
    report.errors.add("served a stream it should have refused (" + expected + ")");
    co_return;
  }
  // The opening can fail before the connection's close reason is known, so the reason is polled
  // for.
  auto closing = wait_for([&] { return link.connection.close_reason().has_value(); }, kCloseLimit);
  if (!co_await std::move(closing)) {
    report.errors.add("not closed (" + expected + "): " + kind_of(stream.error()));
    co_return;
  }
  const auto kind = kind_of(*link.connection.close_reason());
  (kind == expected ? report.refusals : report.errors).add(kind);
}

// Runs its checks in an order that matters: the extra connection is tried while the links are
// still open, then two links are made to close, and last the extra device must get in. It uses
// links[0] and links[1], so it needs at least two.
rt::Task<> probe(std::vector<std::unique_ptr<Link>>& links, const LoadSettings& settings,
                 Report& report) {
  auto all_connected = wait_for(
      [&] {
        for (const auto& link : links) {
          if (!link->connected) return false;
        }
        return true;
      },
      kHandshakeLimit * 2);
  if (!co_await std::move(all_connected)) {
    report.errors.add("probes: not every connection was made");
    co_return;
  }
  // Reads the start time only after the link is known to be connected. The first half of the run
  // is left to the plain load.
  auto half_way = sleep_until(links.front()->start + settings.run / 2);
  co_await std::move(half_way);

  // The links use devices 0 to connections - 1, so this number gives the probe a key of its own.
  const std::uint32_t extra_device = settings.connections;
  Tally bind_errors;
  auto executor = co_await asio::this_coro::executor;
  auto binding = bind_device(executor, settings, extra_device, bind_errors);
  auto extra = co_await std::move(binding);
  report.errors.merge(bind_errors);
  if (!extra) co_return;
  auto dialling = extra->connect(settings.host, settings.address, kAlpn, kHandshakeLimit);
  auto refused = co_await std::move(dialling);
  // Expects the links to fill the host's connection limit already, so being served is the error
  // and being refused the success.
  if (refused) {
    report.errors.add("a connection beyond the host's limit was served");
    refused->close(0, "done");
  } else {
    (refused.error().code == peer::ErrorCode::connection_refused ? report.refusals : report.errors)
        .add("connection " + kind_of(refused.error()));
  }

  // Expects the link's own streams to take up the host's limit, so that one more goes past it.
  auto ninth = expect_close(*links[0], "close 1 stream limit", report);
  co_await std::move(ninth);

  // The link's streams stop pacing and send as fast as answers come, until each is refused, fails
  // or reaches kBurstCeiling.
  links[1]->burst = true;
  auto burst_done =
      wait_for([&] { return links[1]->streams_running == 0; }, std::chrono::seconds(60));
  if (!co_await std::move(burst_done)) report.errors.add("the burst's streams did not end");
  // The host frees a stream's slot just after its last frame: let it.
  auto settling = sleep_until(Clock::now() + std::chrono::milliseconds(300));
  co_await std::move(settling);
  // The burst's streams are over by now, so the host should close for the spent request budget and
  // not for too many streams.
  auto over_budget = expect_close(*links[1], "close 1 request limit", report);
  co_await std::move(over_budget);

  // Two connections have ended: a new one must be admitted once the host freed its slot.
  report.late_connection = "not admitted";
  const auto deadline = Clock::now() + kCloseLimit;
  while (Clock::now() < deadline) {
    auto again = extra->connect(settings.host, settings.address, kAlpn, kHandshakeLimit);
    auto admitted = co_await std::move(again);
    if (admitted) {
      report.late_connection = "admitted";
      admitted->close(0, "done");
      break;
    }
    // Overwritten on each try, so the report shows the last refusal if none is admitted within the
    // limit. These refusals are not tallied as errors.
    report.late_connection = "not admitted: " + kind_of(admitted.error());
    auto pausing = sleep_until(Clock::now() + std::chrono::milliseconds(200));
    co_await std::move(pausing);
  }
  auto closing = extra->close();
  co_await std::move(closing);
}

rt::Task<> close_all(std::vector<std::unique_ptr<Link>>& links) {
  for (auto& link : links) {
    // A link that failed to bind or dial still holds an empty connection or endpoint, hence the
    // tests.
    if (link->connection) link->connection.close(0, "done");
    if (link->endpoint) {
      auto closing = link->endpoint.close();
      co_await std::move(closing);
    }
  }
}

}  // namespace

Report run_load(const LoadSettings& settings) {
  Report report;
  report.connections = settings.connections;
  report.streams = settings.streams;
  report.method = settings.method;
  const TokenSchedule schedule(settings.run, settings.streams);

  // Declared before the links and so destroyed after them, as their strands run on its executor.
  rt::Runtime runtime(2, 1);
  std::vector<std::unique_ptr<Link>> links;
  for (std::uint32_t device = 0; device < settings.connections; ++device) {
    // Held by pointer so that a Link keeps its address while tasks refer to it. The whole vector
    // is filled before any task starts, because the probe walks it from another strand.
    links.push_back(std::make_unique<Link>(runtime.executor()));
  }
  WaitGroup group;
  // Shared by the links as the count of dials under way. Like the group and the schedule, it is a
  // local the tasks refer to, so this function must not return before they end.
  std::atomic<int> dialing = 0;
  const auto began = Clock::now();
  for (std::uint32_t device = 0; device < settings.connections; ++device) {
    auto& link = *links[device];
    spawn(link.strand, drive_link(link, settings, schedule, device, group, dialing), group,
          "load connection");
  }
  auto probe_strand = asio::make_strand(runtime.executor());
  if (settings.probes == Probes::all && settings.connections >= 2) {
    spawn(probe_strand, probe(links, settings, report), group, "load probe");
  }
  // Covers the streams as well, since a link's task adds them to the group before it ends itself.
  group.wait();
  // From the first connection's start to the last answer.
  auto first = Clock::time_point::max();
  auto last = began;
  for (const auto& link : links) {
    if (link->connected) first = std::min(first, link->start);
    last = std::max(last, link->last_answer);
  }
  // If no link connected, `first` is still the maximum and the elapsed time is left at its
  // default. An unanswered run is left so too, as `last` is then the time before the dialing
  // began.
  if (first < last)
    report.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(last - first);

  // Closing starts only after the load has ended, so it cannot cut a stream and show up as an
  // error.
  spawn(probe_strand, close_all(links), group, "load close");
  group.wait();
  // No task is left after the second wait, so the tallies can be read here without going through
  // the links' strands.
  for (const auto& link : links) {
    report.requests += link->requests;
    report.skipped += link->skipped;
    report.streams_ended_by_close += link->cut_streams;
    report.latencies_ms.insert(report.latencies_ms.end(), link->latencies_ms.begin(),
                               link->latencies_ms.end());
    report.refusals.merge(link->refusals);
    report.errors.merge(link->errors);
  }
  return report;
}

}  // namespace quorvel::load
