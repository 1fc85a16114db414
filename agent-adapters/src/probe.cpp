#include "agent_adapters/probe.hpp"

#include <asio/experimental/awaitable_operators.hpp>

#include <algorithm>

#include "quorvel/rt/timeout.hpp"
#include "quorvel/sys/pipe_stream.hpp"
#include "quorvel/text/utf8.hpp"

namespace agent_adapters {
namespace {

using quorvel::rt::nothrow;
using quorvel::rt::Task;
using Outcome = std::expected<std::string, std::string>;
using stream_descriptor = asio::posix::stream_descriptor;

std::unexpected<std::string> failure(std::string_view sentence) {
  return std::unexpected(std::string(sentence));
}

// One output stream read up to one byte past the limit.
struct CappedOutput {
  std::string bytes;
  bool ended = false;
  bool failed = false;
  bool over_limit() const { return bytes.size() > kVersionOutputLimit; }
  bool done() const { return ended || failed || over_limit(); }
};

// Takes whatever the pipe holds right now, without waiting.
void read_available(stream_descriptor& stream, CappedOutput& output) {
  char buffer[8192];
  while (!output.done()) {
    std::size_t room = std::min(sizeof buffer, kVersionOutputLimit + 1 - output.bytes.size());
    std::error_code ec;
    std::size_t n = stream.read_some(asio::buffer(buffer, room), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return;
    if (ec == asio::error::interrupted) continue;
    if (ec == asio::error::eof) {
      output.ended = true;
    } else if (ec) {
      output.failed = true;
    } else {
      output.bytes.append(buffer, n);
    }
  }
}

// Both outputs read concurrently: wait until either pipe is readable (a wait consumes
// nothing, so the loser of the race loses no bytes), then take what both hold.
Task<bool> read_both(stream_descriptor& out_stream, CappedOutput& out,
                     stream_descriptor& err_stream, CappedOutput& err) {
  using namespace asio::experimental::awaitable_operators;
  constexpr auto readable = asio::posix::descriptor_base::wait_read;
  out_stream.non_blocking(true);
  err_stream.non_blocking(true);
  read_available(out_stream, out);
  read_available(err_stream, err);
  while (!(out.done() && err.done())) {
    // The answer is decided once either output is over the limit; waiting for the other
    // pipe's end would hold the probe until its time limit while the tool, blocked on
    // the full pipe, never ends.
    if (out.over_limit() || err.over_limit()) break;
    if (!out.done() && !err.done()) {
      co_await (out_stream.async_wait(readable, nothrow) ||
                err_stream.async_wait(readable, nothrow));
    } else {
      auto& open_stream = out.done() ? err_stream : out_stream;
      co_await open_stream.async_wait(readable, nothrow);
    }
    const bool aborted = co_await quorvel::rt::cancelled();
    if (aborted) co_return false;
    read_available(out_stream, out);
    read_available(err_stream, err);
  }
  co_return true;
}

AgentInfo failed_record(AgentInfo info, std::string_view sentence) {
  info.status = "probe_failed";
  info.validation = "failed";
  info.version.reset();
  info.capabilities.clear();
  info.diagnostic = std::string(sentence);
  return info;
}

}  // namespace

Task<Outcome> probe_version(quorvel::sys::Child& child, stream_descriptor& stdout_stream,
                            stream_descriptor& stderr_stream) {
  // Cancellation arrives as operation_aborted results, never as exceptions.
  co_await asio::this_coro::throw_if_cancelled(false);
  CappedOutput out, err;
  // g++ 12 mis-handles a co_await inside an if condition: await into a variable first.
  const bool read = co_await read_both(stdout_stream, out, stderr_stream, err);
  if (!read) {
    co_return failure(diagnostics::kTimedOut);
  }
  if (out.failed) co_return failure(diagnostics::kOutputFailed);
  if (err.failed) co_return failure(diagnostics::kDiagnosticsFailed);
  if (out.over_limit() || err.over_limit()) co_return failure(diagnostics::kOutputExceeded);

  auto status = co_await child.wait();
  if (!status) co_return failure(diagnostics::kNotExitedCleanly);
  if (!status->success()) co_return failure(diagnostics::kCommandError);
  if (!quorvel::text::is_valid_utf8(out.bytes)) co_return failure(diagnostics::kNotUtf8);
  auto trimmed = quorvel::text::trim_white_space(out.bytes);
  if (trimmed.empty()) co_return failure(diagnostics::kNoVersion);
  co_return std::string(trimmed);
}

Task<AgentInfo> probe(const AdapterSpec& spec) {
  return probe(spec, ProbeOptions{});
}

Task<AgentInfo> probe(const AdapterSpec& spec, ProbeOptions options) {
  co_await asio::this_coro::throw_if_cancelled(false);
  AgentInfo info;
  info.id = spec.id;
  info.name = spec.name;
  if (!spec.executable.is_absolute() || !is_executable(spec.executable)) {
    info.diagnostic = std::string(diagnostics::kNotFound);
    co_return info;
  }

  auto command = agent_adapters::command(spec, std::move(options.environment));
  command.args = {"--version"};
  command.stdin_mode = quorvel::sys::Stdio::Null;
  command.stdout_mode = quorvel::sys::Stdio::Pipe;
  command.stderr_mode = quorvel::sys::Stdio::Pipe;
  auto executor = co_await asio::this_coro::executor;
  auto spawned = quorvel::sys::spawn(executor, command);
  if (!spawned) co_return failed_record(std::move(info), diagnostics::kCouldNotExecute);
  // Destroyed after the guard (reverse order), so a dropped probe kills the group first
  // and then kills and reaps the child.
  std::unique_ptr<quorvel::sys::Child> child = std::move(*spawned);
  const auto pid = static_cast<std::uint32_t>(child->pid());
  ProbeGroup group;
  group.arm(pid);

  Outcome outcome = failure(diagnostics::kOutputFailed);
  auto out_stream = quorvel::sys::make_pipe_stream(executor, std::move(child->stdout_pipe));
  auto err_stream = quorvel::sys::make_pipe_stream(executor, std::move(child->stderr_pipe));
  if (out_stream && err_stream) {
    auto finished = co_await quorvel::rt::with_timeout(
        *options.clock, kProbeTimeLimit, probe_version(*child, *out_stream, *err_stream));
    outcome = finished ? std::move(*finished) : failure(diagnostics::kTimedOut);
  } else if (out_stream) {
    outcome = failure(diagnostics::kDiagnosticsFailed);
  }

  // Synchronous from here on: the kill and the reap happen whatever the caller does.
  if (!outcome) {
    terminate_group(pid);
    (void)child->kill();
    (void)child->wait_blocking();
    group.disarm();
    co_return failed_record(std::move(info), outcome.error());
  }
  group.disarm();
  info.version = *outcome;
  if (spec.verified_version && *spec.verified_version == *outcome) {
    info.status = "available";
    info.validation = "verified";
    info.capabilities = {"stdio"};
  } else {
    info.status = "version_mismatch";
    info.diagnostic = std::string(diagnostics::kNoCompatibilityRecord);
  }
  co_return info;
}

}  // namespace agent_adapters
