/*
 * Plays a device of the application by running the peer binary as a child process and reading what
 * it wrote to a file in the device's folder. The constructor learns the device's id from its key.
 * Pairing then drives both sides at once, the panel's commands and the waiting peer, and leaves
 * the host id and address that later calls put on the command line. So a remote call needs a
 * successful pairing first.
 */
#include "support/devices.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "quorvel/sys/fake_tools.hpp"

namespace agent_tessel_desktop_lib::testing {

using namespace std::chrono_literals;

std::map<std::string, std::string> with_fake_codex(const std::filesystem::path& bin,
                                                   const std::string& agent_body) {
  std::filesystem::create_directories(bin);
  quorvel::sys::testing::write_fake_tool(bin, "codex", "codex-cli 0.165.0", agent_body);
  const char* path = std::getenv("PATH");
  // The fake's folder stands first, so it wins over a codex installed on the machine.
  return {{"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")}};
}

std::map<std::string, std::string> device_environment() {
  return environment_with({{"ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1"}});
}

std::optional<int> run_to_end(const std::vector<std::string>& argv,
                              const std::filesystem::path& output,
                              std::chrono::milliseconds limit) {
  // On a time-out wait_for gives nullopt, and the destructor of `process` kills it as the function
  // returns.
  Process process(argv, environment_with({}), -1, output);
  return process.wait_for(limit);
}

// Members are initialised in the order of their declaration: key_ reads folder_, as the parameter
// is already moved from, and reads name before name_ takes it.
Device::Device(std::filesystem::path folder, std::string name)
    : folder_(std::move(folder)), key_(folder_ / (name + ".key")), name_(std::move(name)) {
  std::filesystem::create_directories(folder_);
  const auto out = folder_ / (name_ + ".id");
  EXPECT_EQ(run_to_end({QUORVEL_PEER_BINARY, "--key", key_.string(), "id"}, out), 0);
  // The trailing newline goes, so that id_ equals the device_id which pair finds in the request.
  id_ = quorvel::sys::testing::read_file(out);
  while (!id_.empty() && id_.back() == '\n') id_.pop_back();
}

std::vector<std::string> Device::command(const std::vector<std::string>& arguments) const {
  std::vector<std::string> argv{
      QUORVEL_PEER_BINARY, "--key", key_.string(), "--host", host_, "--addr", address_};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return argv;
}

bool Device::pair(Quorvel& app) {
  const auto session = app.invoke("start_pairing");
  if (!session.value("ok", false)) {
    ADD_FAILURE() << "start_pairing: " << session;
    return false;
  }
  const auto invitation_text = session["value"]["qr_payload"].get<std::string>();
  const auto invitation = Json::parse(invitation_text);
  host_ = invitation["endpoint_id"].get<std::string>();
  // Any of the host's direct addresses carries its port; the device dials loopback.
  const auto direct = invitation["network"]["direct_addresses"][0].get<std::string>();
  address_ = "127.0.0.1:" + direct.substr(direct.rfind(':') + 1);

  const auto out = folder_ / (name_ + ".pair");
  // Runs beside the test, as the peer has to wait while the panel approves; an early return kills
  // it.
  Process pairing({QUORVEL_PEER_BINARY, "--key", key_.string(), "--addr", address_, "pair",
                   "--invitation", invitation_text, "--name", name_},
                  device_environment(), -1, out);
  Json request;
  const bool pending = quorvel::sys::testing::eventually(
      [&] {
        const auto snapshot = app.invoke("get_snapshot");
        request = snapshot["value"]["pairing"]["request"];
        return snapshot["value"]["pairing"]["state"] == "pending";
      },
      30s);
  if (!pending) {
    ADD_FAILURE() << "no pending request; the device said:\n"
                  << quorvel::sys::testing::read_file(out);
    return false;
  }
  EXPECT_EQ(request["device_id"], id_);
  const auto approved = app.invoke(
      "approve_pairing", {{"requestId", request["request_id"]},
                          {"permissions", Json::array({"view", "session", "task", "approval"})}});
  EXPECT_EQ(unordered(approved), unordered(Json::parse(R"({"ok":true,"value":null})")));
  const auto status = pairing.wait_for(30s);
  EXPECT_EQ(status, 0) << quorvel::sys::testing::read_file(out);
  return status == 0;
}

std::pair<int, std::string> Device::rpc(const std::string& method, const Json& body) const {
  // Shared by all devices of the test program, so that calls write to separate files: phone.rpc-0,
  // then phone.rpc-1.
  static int runs = 0;
  const auto out = folder_ / (name_ + ".rpc-" + std::to_string(runs++));
  const auto status = run_to_end(command({"rpc", method, quorvel::json::dump_compact(body)}), out);
  // -1 stands for a peer killed at the time limit.
  return {status.value_or(-1), quorvel::sys::testing::read_file(out)};
}

Json Device::start_agent(const std::string& agent, const std::filesystem::path& cwd,
                         const std::string& operation_id) const {
  std::filesystem::create_directories(cwd);
  const auto [status, out] = rpc(
      "StartProcess", {{"operation_id", operation_id}, {"agent_id", agent}, {"cwd", cwd.string()}});
  EXPECT_EQ(status, 0) << out;
  auto info = quorvel::json::parse_strict(out);
  return status == 0 && info ? *info : Json();
}

}  // namespace agent_tessel_desktop_lib::testing
