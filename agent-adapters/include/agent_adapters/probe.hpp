#pragma once
// The version probe: runs a tool with "--version" and judges what it says.

#include <sys/types.h>

#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "agent_adapters/adapter_spec.hpp"
#include "agent_adapters/agent_info.hpp"
#include "quorvel/rt/clock.hpp"
#include "quorvel/rt/task.hpp"

namespace agent_adapters {

// Every sentence a probe can leave in AgentInfo::diagnostic.
namespace diagnostics {
inline constexpr std::string_view kNotFound = "Executable not found; install the CLI and refresh.";
inline constexpr std::string_view kCouldNotExecute = "Could not execute version probe.";
inline constexpr std::string_view kOutputFailed = "Version output failed.";
inline constexpr std::string_view kDiagnosticsFailed = "Version diagnostics failed.";
inline constexpr std::string_view kOutputExceeded = "Version output exceeded limit.";
inline constexpr std::string_view kNotExitedCleanly = "Version probe did not exit cleanly.";
inline constexpr std::string_view kCommandError = "Version command returned an error.";
inline constexpr std::string_view kNotUtf8 = "Version output is not UTF-8.";
inline constexpr std::string_view kNoVersion = "Version command returned no version.";
inline constexpr std::string_view kTimedOut = "Version probe timed out.";
inline constexpr std::string_view kNoCompatibilityRecord =
    "Installed version has no verified transport compatibility record.";
}  // namespace diagnostics

inline constexpr std::size_t kVersionOutputLimit = 16384;  // bytes per output stream
inline constexpr std::chrono::seconds kProbeTimeLimit{5};

// Holds the probe child's group while the probe runs; dropping it armed sends SIGKILL
// to the group, so a probe abandoned half-way leaves nothing of the tool running.
class ProbeGroup {
 public:
  ProbeGroup() = default;
  ProbeGroup(const ProbeGroup&) = delete;
  ProbeGroup& operator=(const ProbeGroup&) = delete;
  ~ProbeGroup() { terminate_group(pid_); }
  void arm(std::uint32_t pid) { pid_ = pid; }
  void disarm() { pid_.reset(); }

 private:
  std::optional<std::uint32_t> pid_;
};

struct ProbeOptions {
  // The environment the probe reads PATH from and gives to the tool.
  quorvel::sys::Environment environment = quorvel::sys::Environment::current();
  quorvel::rt::Clock* clock = &quorvel::rt::steady_clock();  // not owned; outlives the probe
};

// Never fails: every failure is written into the record. Cancelling the caller kills the
// tool's process group and reaps the tool.
quorvel::rt::Task<AgentInfo> probe(const AdapterSpec& spec);
quorvel::rt::Task<AgentInfo> probe(const AdapterSpec& spec, ProbeOptions options);

// Reads both outputs of the started child (each up to one byte over the limit) and
// waits for it; the trimmed version text, or the failure's sentence. As soon as either
// output is over the limit the answer is decided and the reads stop, so a tool that
// keeps writing is answered at once instead of holding the probe until its time limit.
quorvel::rt::Task<std::expected<std::string, std::string>> probe_version(
    quorvel::sys::Child& child, asio::posix::stream_descriptor& stdout_stream,
    asio::posix::stream_descriptor& stderr_stream);

}  // namespace agent_adapters
