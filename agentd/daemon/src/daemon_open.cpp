#include <fcntl.h>
#include <sys/stat.h>

#include <system_error>

#include "agentd/daemon/daemon.hpp"
#include "agentd/daemon/errors.hpp"
#include "agentd/process/orphaned_groups.hpp"
#include "agentd/process/process_manager.hpp"
#include "agentd/store/store.hpp"
#include "quorvel/sys/file_io.hpp"
#include "quorvel/sys/path_ops.hpp"

namespace agentd {
namespace {

// Creates the file when it is missing; gives it the mode 0600. False when either fails.
bool create_private(const std::filesystem::path& file) {
  auto opened = quorvel::sys::open_file(file, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
  return opened && quorvel::sys::set_mode(opened->get(), 0600);
}

// Gives the file the mode 0600 when it exists, by its path: a descriptor of it opened and
// closed here would end the locks SQLite holds on it in this process.
bool make_private_if_present(const std::filesystem::path& file) {
  auto changed = quorvel::sys::set_path_mode(file, 0600);
  return changed || changed.error() == std::errc::no_such_file_or_directory;
}

}  // namespace

types::Result<std::shared_ptr<Daemon>> Daemon::open_inner(
    const std::filesystem::path& folder, std::vector<agent_adapters::AdapterSpec> specs,
    AgentSpecs agent_specs, DaemonRuntime runtime) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(types::storage_error());
  if (::chmod(folder.c_str(), 0700) != 0) return std::unexpected(types::storage_error());

  auto folder_lock = quorvel::sys::FolderLock::acquire(folder / "host.lock");
  if (!folder_lock) {
    if (folder_lock.error() == quorvel::sys::FolderLockFailure::held) {
      return std::unexpected(errors::folder_in_use());
    }
    return std::unexpected(types::storage_error());
  }

  const auto database_path = folder / "host.sqlite3";
  // A lock file removed under a running host (taken for a stale one) leaves its store
  // still open there: a second host on it would end the first one's agents.
  switch (store::Store::use_elsewhere(database_path)) {
    case store::StoreUse::unused:
      break;
    case store::StoreUse::open_elsewhere:
      return std::unexpected(errors::folder_in_use());
    case store::StoreUse::unknown:
      return std::unexpected(types::storage_error());
  }
  // SQLite gives the log and index files it creates the database file's mode, so the
  // database is private before they first exist.
  if (!create_private(database_path)) {
    return std::unexpected(types::storage_error());
  }
  auto store = store::Store::open(database_path, *runtime.clock);
  if (!store) return std::unexpected(store.error());
  // Files an earlier host left with a wider mode.
  for (const char* suffix : {"-wal", "-shm"}) {
    auto file = database_path;
    file += suffix;
    if (!make_private_if_present(file)) return std::unexpected(types::storage_error());
  }
  // Under the folder's lock no other host uses this store: agents still recorded were
  // left by one that was killed before it could stop them.
  if (auto ended = process::end_orphaned_groups(**store); !ended) {
    return std::unexpected(ended.error());
  }

  std::shared_ptr<Daemon> daemon(new Daemon());
  daemon->folder_lock_.emplace(std::move(*folder_lock));
  daemon->store_ = std::move(*store);
  daemon->hub_ = std::make_shared<EventHub>(*runtime.random);
  daemon->runtime_ = runtime;  // copied before the manager borrows its environment
  // The change callback holds the hub and nothing else; the manager calls it with the
  // state lock held.
  auto process_changed = [hub = daemon->hub_](const types::ProcessInfo& info) {
    hub->emit("process-changed", types::to_json_value(info));
  };
  process::ProcessManagerOptions options{runtime.environment, runtime.clock, runtime.random,
                                         runtime.reactors};
  daemon->processes_ = std::make_shared<process::ProcessManager>(
      runtime.executor, daemon->store_, daemon->hub_->state_lock_handle(), process_changed,
      std::move(options));
  daemon->network_ = types::NetworkInfo{"starting", std::nullopt, std::nullopt};
  daemon->pairing_ = std::make_shared<PairingSlot>();
  daemon->specs_ = std::move(specs);
  daemon->folder_ = folder;
  daemon->started_ = runtime.clock->now();
  daemon->agent_specs_ = agent_specs;
  return daemon;
}

Daemon::~Daemon() {
  folder_lock_.reset();
  store_.reset();
  hub_.reset();
  processes_.reset();
}

}  // namespace agentd
