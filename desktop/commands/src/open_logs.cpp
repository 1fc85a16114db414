/*
 * Opens the log folder with the system's opener, creating the folder first if needed. The
 * coroutine looks up the path, then hands the file system work and the wait for the child process
 * to the blocking pool, so the awaiting thread stays free. Each stage that can fail has its own
 * error.
 */
#include "agent_tessel_desktop_lib/commands/commands.hpp"
#include "agent_tessel_desktop_lib/commands/errors.hpp"
#include "agent_tessel_desktop_lib/runtime/blocking_job.hpp"
#include "quorvel/sys/child.hpp"

namespace agent_tessel_desktop_lib::commands {
namespace {

// On the blocking pool: the folder, then the opener run to its end.
Result<> create_and_open(const asio::any_io_executor& executor, const std::filesystem::path& folder,
                         const std::string& opener, const quorvel::sys::Environment& environment) {
  std::error_code ec;
  // An existing folder makes this return false with `ec` clear, so `ec` is tested and not the
  // return value.
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(errors::log_folder_uncreatable());
  quorvel::sys::Command command;
  command.program = opener;
  command.args = {folder.string()};
  command.environment = environment;
  auto child = quorvel::sys::spawn(executor, command);
  if (!child) return std::unexpected(errors::opener_unstartable());
  auto status = (*child)->wait_blocking();
  // A wait that fails and an opener that exits with a failure status give the same answer.
  if (!status || !status->success()) return std::unexpected(errors::opener_failed());
  return {};
}

}  // namespace

Task<Result<>> open_logs(AppState& state) {
  const auto& services = state.services();
  auto folder = services.log_folder();
  if (!folder) co_return std::unexpected(errors::log_folder_unknown());
  // The captures are copies, so the job does not reach back into `state` from a pool thread.
  auto opening = runtime::run_blocking_job(
      *services.blocking_pool,
      [executor = services.executor, folder = *folder, opener = services.folder_opener,
       environment = services.environment] {
        return create_and_open(executor, folder, opener, environment);
      });
  auto opened = co_await std::move(opening);
  // This error means the job gave no result; what create_and_open reported is passed on as it
  // stands below.
  if (!opened) co_return std::unexpected(errors::open_logs_job_failed());
  co_return *opened;
}

}  // namespace agent_tessel_desktop_lib::commands
