/*
 * Answers one remote call by looking up its method name in a table and running the handler found
 * there. Permission is checked before the handler, inside it or in the daemon operation, as the
 * table entry says. Handlers parse the JSON body if they need one, ask the daemon or read agent
 * history, and return JSON text or an error. History reads share one path that first waits for the
 * device's slot and then keeps the blocking work off this task where a pool exists.
 */
#include "agentd/network/rpc.hpp"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <utility>
#include <vector>

#include "agentd/agent_projects/agent_projects.hpp"
#include "agentd/network/frame_exchange.hpp"
#include "agentd/network/rpc_bodies.hpp"
#include "agentd/network/rpc_json.hpp"
#include "agentd/network/stream_errors.hpp"
#include "agentd/types/words.hpp"
#include "quorvel/rt/runtime.hpp"
#include "quorvel/sys/home_folder.hpp"

namespace agentd::network {
namespace {

using quorvel::rt::Task;
using DaemonHandle = std::shared_ptr<Daemon>;

// This is finished JSON text and is returned as it stands, so an edit here must keep it a valid
// array.
constexpr std::string_view kCapabilities =
    R"(["io_resume_offsets_v1","io_lease_replace_v1","io_ndjson_records_v1"])";

Result<> allow(const Daemon& daemon, const std::string& device_id, std::string_view word) {
  return daemon.authorize(device_id, {word});
}

// The user's home folder, looked up anew for every call: the daemon environment's HOME,
// else the password database's entry; empty when neither gives one.
std::filesystem::path home_folder(const Daemon& daemon) {
  return quorvel::sys::home_folder(daemon.environment());
}

// Runs a history reader on the daemon's blocking pool (on this task when it has none),
// once the device has a history-read slot; none when the wait for one was cancelled.
template <class Read>
Task<std::optional<std::invoke_result_t<Read&>>> read_history(const Daemon& daemon,
                                                              const std::string& device_id,
                                                              Read read) {
  // The device's identity is passed along so that slots are granted per device.
  auto starting = daemon.history_reads().start(device_id);
  // The slot is a local of this coroutine, so it lives until the read has finished, on the pool or
  // here.
  auto slot = co_await std::move(starting);
  if (!slot) co_return std::nullopt;
  // The reader is moved to the pool and may run on another thread, so it must own what it uses;
  // the callers capture their values by copy or move.
  if (auto* pool = daemon.blocking_pool()) {
    auto reading = quorvel::rt::run_blocking(*pool, std::move(read));
    auto records = co_await std::move(reading);
    co_return records;
  }
  // Without a pool the read blocks the thread that runs this task until it is done.
  co_return read();
}

// The JSON text of what a history reader found.
template <class Records>
Result<std::string> history_answer(std::optional<Records> records) {
  // Only a call abandoned at its deadline stops waiting for its slot.
  if (!records) return std::unexpected(deadline_elapsed());
  return json(*records);
}

// Each handler runs once its method's permission is settled as the table below says.
using Handler = Task<Result<std::string>> (*)(DaemonHandle daemon, std::string device_id,
                                              std::string body_json);

Task<Result<std::string>> ping(DaemonHandle, std::string, std::string) {
  // The text is the JSON value null, so a caller can parse the answer like any other.
  co_return std::string("null");
}

Task<Result<std::string>> capabilities(DaemonHandle, std::string, std::string) {
  co_return std::string(kCapabilities);
}

Task<Result<std::string>> system_info(DaemonHandle daemon, std::string, std::string) {
  types::DaemonStatus status;
  {
    // The status is copied under the state lock and encoded after its release, which keeps the
    // lock short.
    std::lock_guard lock(daemon->hub().state_lock());
    status = daemon->status_unlocked();
  }
  co_return json(status);
}

Task<Result<std::string>> list_processes(DaemonHandle daemon, std::string device_id, std::string) {
  std::vector<types::ProcessInfo> processes;
  {
    // As with the status, only the copy is made under the lock; filtering and encoding work on the
    // copy.
    std::lock_guard lock(daemon->hub().state_lock());
    processes = daemon->processes_unlocked();
  }
  // The daemon gives the processes of all devices, so this filter is what keeps a device from
  // seeing those of others.
  std::erase_if(processes, [&](const types::ProcessInfo& process) {
    return process.owner_device_id != device_id;
  });
  co_return json(processes);
}

// The body is read before the permission check here, unlike every other method.
Task<Result<std::string>> process_status(DaemonHandle daemon, std::string device_id,
                                         std::string body_json) {
  // A malformed body is answered with the parameter error even when the device lacks the view
  // permission.
  auto process = body<ProcessBody>(body_json);
  if (!process) co_return std::unexpected(std::move(process.error()));
  if (auto allowed = allow(*daemon, device_id, types::permission::view); !allowed) {
    co_return std::unexpected(allowed.error());
  }
  // The lookup takes the device and the generation as well as the process identifier, and its
  // error goes back to the caller unchanged.
  auto owned = daemon->owned_process(device_id, process->process_id, process->generation);
  if (!owned) co_return std::unexpected(std::move(owned.error()));
  co_return json(*owned);
}

Task<Result<std::string>> list_agents(DaemonHandle daemon, std::string, std::string) {
  // Asks for the cached listing rather than for a new search for agents.
  auto listing = daemon->list_agents(agentd::AgentListing::cached);
  auto agents = co_await std::move(listing);
  if (!agents) co_return std::unexpected(std::move(agents.error()));
  co_return json(*agents);
}

Task<Result<std::string>> start_process(DaemonHandle daemon, std::string device_id,
                                        std::string body_json) {
  auto start = body<StartBody>(body_json);
  if (!start) co_return std::unexpected(std::move(start.error()));
  // No permission is checked here: the table leaves that to the daemon operation, so a call to
  // this handler from elsewhere must not count on an earlier check.
  auto starting = daemon->start_process(std::move(device_id), std::move(start->operation_id),
                                        std::move(start->agent_id), std::move(start->cwd));
  auto started = co_await std::move(starting);
  if (!started) co_return std::unexpected(std::move(started.error()));
  co_return json(*started);
}

Task<Result<std::string>> stop_process(DaemonHandle daemon, std::string device_id,
                                       std::string body_json) {
  auto stop = body<StopBody>(body_json);
  if (!stop) co_return std::unexpected(std::move(stop.error()));
  // As for starting, the daemon operation checks the permission, and the operation identifier goes
  // along for it to validate.
  auto stopping = daemon->stop_process(std::move(device_id), std::move(stop->operation_id),
                                       std::move(stop->process_id), std::move(stop->generation));
  auto stopped = co_await std::move(stopping);
  if (!stopped) co_return std::unexpected(std::move(stopped.error()));
  co_return json(*stopped);
}

// "ListAgentModels" and "ListAgentProjects": `list` (agent identifier, home folder) on
// the history of the agent the body names.
template <class List>
Task<Result<std::string>> agent_listing(DaemonHandle daemon, std::string device_id,
                                        std::string body_json, List list) {
  auto agent = body<AgentProjectsBody>(body_json);
  if (!agent) co_return std::unexpected(std::move(agent.error()));
  // read_history takes the daemon and the device identifier by reference; both live in this
  // coroutine's frame, which stays in place while the read is awaited.
  auto reading = read_history(*daemon, device_id,
                              [list, agent_id = std::move(agent->agent_id),
                               home = home_folder(*daemon)] { return list(agent_id, home); });
  auto records = co_await std::move(reading);
  co_return history_answer(std::move(records));
}

// This is a plain function that returns the shared task; its arguments and the lambda move into
// that task's frame, so nothing refers back to this call.
Task<Result<std::string>> agent_models(DaemonHandle daemon, std::string device_id,
                                       std::string body_json) {
  return agent_listing(std::move(daemon), std::move(device_id), std::move(body_json),
                       [](const std::string& agent_id, const std::filesystem::path& home) {
                         return agent_projects::list_agent_models(agent_id, home);
                       });
}

Task<Result<std::string>> agent_projects_of(DaemonHandle daemon, std::string device_id,
                                            std::string body_json) {
  return agent_listing(std::move(daemon), std::move(device_id), std::move(body_json),
                       [](const std::string& agent_id, const std::filesystem::path& home) {
                         return agent_projects::list_agent_projects(agent_id, home);
                       });
}

Task<Result<std::string>> thread_messages(DaemonHandle daemon, std::string device_id,
                                          std::string body_json) {
  auto thread = body<ThreadMessagesBody>(body_json);
  if (!thread) co_return std::unexpected(std::move(thread.error()));
  // Does the same as agent_listing but carries a thread identifier too, so it builds its own
  // reader.
  auto reading =
      read_history(*daemon, device_id,
                   [agent_id = std::move(thread->agent_id),
                    thread_id = std::move(thread->thread_id), home = home_folder(*daemon)] {
                     return agent_projects::list_thread_messages(agent_id, thread_id, home);
                   });
  auto messages = co_await std::move(reading);
  co_return history_answer(std::move(messages));
}

// Where a method's permission is checked.
enum class Check {
  before_body,  // here, before the handler runs
  by_handler,   // by the handler, after it read the body
  by_daemon,    // by the daemon operation, after it validated the operation identifier
};

// The permission is read from here only for before_body. For the other two checks it merely
// records the word, and changing it would not change what is enforced.
struct Method {
  std::string_view name;
  std::string_view permission;
  Check check;
  Handler handler;
};

// A new method needs the check that matches its handler: a handler that checks nothing itself,
// listed as by_handler, would run without any permission check.
const Method kMethods[] = {
    {"Ping", types::permission::view, Check::before_body, ping},
    {"GetCapabilities", types::permission::view, Check::before_body, capabilities},
    {"GetSystemInfo", types::permission::view, Check::before_body, system_info},
    {"ListProcesses", types::permission::view, Check::before_body, list_processes},
    {"GetProcessStatus", types::permission::view, Check::by_handler, process_status},
    {"ListAgents", types::permission::view, Check::before_body, list_agents},
    {"StartProcess", types::permission::session, Check::by_daemon, start_process},
    {"StopProcess", types::permission::session, Check::by_daemon, stop_process},
    {"ListAgentModels", types::permission::view, Check::before_body, agent_models},
    {"ListAgentProjects", types::permission::view, Check::before_body, agent_projects_of},
    {"GetThreadMessages", types::permission::view, Check::before_body, thread_messages},
};

}  // namespace

TesselError unknown_method() {
  return error("unsupported", "Unknown method.");
}

Task<Result<std::string>> rpc(DaemonHandle daemon, std::string device_id,
                              wyr_protocol::RpcRequest request) {
  // Names are compared exactly, including case, and an unknown one is refused before any
  // permission is looked at.
  const auto found = std::ranges::find(kMethods, std::string_view(request.method), &Method::name);
  if (found == std::end(kMethods)) co_return std::unexpected(unknown_method());
  if (found->check == Check::before_body) {
    // For GetThreadMessages, say, a device without the view permission is refused here and its
    // body is never parsed.
    if (auto allowed = allow(*daemon, device_id, found->permission); !allowed) {
      co_return std::unexpected(allowed.error());
    }
  }
  // g++ 12 may destroy temporaries of a co_await full-expression twice: the call's task
  // is built first and awaited from a local.
  auto call = found->handler(std::move(daemon), std::move(device_id), std::move(request.body_json));
  auto result = co_await std::move(call);
  co_return result;
}

}  // namespace agentd::network
