#pragma once
// The supervisor of every agent process the daemon starts.
//
// Each process runs in a process group of its own with its three standard streams
// piped, and has four tasks on the manager's executor (or its owner device's reactor): the input
// writer, the two output drains and the supervisor, which records the end. Every reported change
// (start, failed start, stop, exit) is made and reported through the change callback while the
// event hub's state lock is held, so the hub's revisions follow the order of changes.
//
// Dropping the manager sends SIGKILL to the group of every live process and its stop
// signal; the supervisors, which hold their own shared handles, then record the ends.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <asio.hpp>

#include "agent_adapters/adapter_spec.hpp"
#include "agentd/process/io_session.hpp"
#include "agentd/process/managed.hpp"
#include "agentd/store/store.hpp"
#include "agentd/types/error.hpp"
#include "agentd/types/records.hpp"
#include "quorvel/rt/clock.hpp"
#include "quorvel/rt/random.hpp"
#include "quorvel/rt/reactors.hpp"
#include "quorvel/rt/task.hpp"
#include "quorvel/sys/child.hpp"
#include "quorvel/sys/environment.hpp"
#include "wyr_protocol/messages.hpp"

namespace agentd::process {

inline constexpr std::size_t kMaxLiveProcesses = 8;
inline constexpr std::size_t kFinishedKept = 63;  // finished entries that survive a start
inline constexpr std::size_t kDrainReadSize = 65536;
// Reads of a busy pipe taken in one go before the drain yields its thread.
inline constexpr std::size_t kDrainReadsPerWake = 16;
inline constexpr std::chrono::seconds kStopGrace{2};
inline constexpr std::chrono::seconds kDrainGrace{2};
inline constexpr std::chrono::seconds kStopWait{7};
inline constexpr std::chrono::seconds kInputWriteLimit{5};

using ChangeCallback = std::function<void(const types::ProcessInfo&)>;

struct ProcessManagerOptions {
  // Where the agents' PATH comes from; the host's environment by default.
  quorvel::sys::Environment environment = quorvel::sys::Environment::current();
  quorvel::rt::Clock* clock = &quorvel::rt::steady_clock();  // not owned; outlives every task
  // Draws the process identifiers, generations and input leases; not owned, outlives
  // the manager.
  quorvel::rt::RandomSource* random = &quorvel::rt::system_random();
  // Where each agent's tasks run: on the reactor placed for its owner device, the one its
  // connections use, so that its output reaches the device's stream without changing
  // threads. Not owned; outlives every task of the manager; null runs them on the
  // manager's executor.
  quorvel::rt::Reactors* reactors = nullptr;
};

// How a device's input reaches the process: as bytes written as they come, or as
// newline-ended records, whose reader resumes by byte offsets.
enum class InputFraming { bytes, records };

class ProcessManager {
 public:
  // `state_lock` is the event hub's state lock itself; `on_change` is called with it held.
  // The tasks run on `executor`, which must run until they end.
  ProcessManager(asio::any_io_executor executor, std::shared_ptr<store::Store> store,
                 std::shared_ptr<std::mutex> state_lock, ChangeCallback on_change,
                 ProcessManagerOptions options = {});
  ~ProcessManager();
  ProcessManager(const ProcessManager&) = delete;
  ProcessManager& operator=(const ProcessManager&) = delete;

  // Spawns the agent in `working_folder`. The caller serialises starts (the daemon's
  // operations lock): the live count and the insert are not atomic together.
  types::Result<types::ProcessInfo> start(const agent_adapters::AdapterSpec& spec,
                                          std::string_view owner_device_id,
                                          const std::filesystem::path& working_folder);
  // Asks the process to stop (SIGTERM to its group, SIGKILL after the grace) and waits
  // up to kStopWait for its end; the final record.
  quorvel::rt::Task<types::Result<types::ProcessInfo>> stop(std::string process_id,
                                                            std::string generation);
  // Stops every live process, one after another; the first error met.
  quorvel::rt::Task<types::Result<>> shutdown();

  types::Result<std::shared_ptr<Managed>> managed(std::string_view process_id,
                                                  std::string_view generation);
  types::Result<types::ProcessInfo> get(std::string_view process_id, std::string_view generation);
  // Every entry, live and finished, in no particular order.
  std::vector<types::ProcessInfo> list();

  // Attaches the owning device (it needs "task" and "approval") and grants it the input
  // lease. Without `resume` the process must be running and hold no lease; a resume may
  // also reach a finished process and takes over the lease it names. Record framing
  // without a resume reads by offset from 0; otherwise without a resume by sequence.
  types::Result<IoSession> attach_options(std::string_view device_id, std::string_view process_id,
                                          std::string_view generation,
                                          const std::optional<wyr_protocol::IoResume>& resume,
                                          InputFraming framing);
  // After a device's revocation: every process whose owner lost "task" or "approval" loses
  // its lease, and every waiting session wakes to check again.
  void notify_revocation();

  // The number of map entries, finished ones included.
  std::size_t entry_count_ForTest();

 private:
  struct Shared;  // what the supervisors keep after the manager is gone

  void prune_finished();
  // Records a spawned agent's group leader and process; false when the store refused, with
  // the group ended and nothing of it left recorded.
  bool record_started(const std::shared_ptr<Managed>& managed, quorvel::sys::Child& child);

  asio::any_io_executor executor_;
  quorvel::rt::Reactors* reactors_;
  std::shared_ptr<Shared> shared_;
  quorvel::sys::Environment environment_;
  quorvel::rt::RandomSource* random_;

  std::mutex map_mutex_;
  std::unordered_map<std::string, std::shared_ptr<Managed>> processes_;  // by process_id
};

}  // namespace agentd::process
