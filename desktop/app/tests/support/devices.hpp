#pragma once
// A device of the application under test: `quorvel-peer` runs against the application's
// peer service on loopback, paired through the panel's own commands.

#include <filesystem>
#include <string>
#include <vector>

#include "support/gui_session.hpp"

namespace agent_tessel_desktop_lib::testing {

// A fake agent tool set for the application: `codex` answers the verified version and runs
// `agent_body`; the environment gives the application that bin folder first on PATH.
std::map<std::string, std::string> with_fake_codex(const std::filesystem::path& bin,
                                                   const std::string& agent_body);

// The environment of a `quorvel-peer` playing a device: the test's own, without leak
// checks at its exit (what the device leaves behind when it ends is the endpoint's tests'
// concern, not what a test of the application judges).
std::map<std::string, std::string> device_environment();

class Device {
 public:
  // The key file lives in `folder`, created on first use.
  explicit Device(std::filesystem::path folder, std::string name = "phone");

  const std::string& id() const { return id_; }

  // Pairs through the panel: start_pairing, the invitation presented by `quorvel-peer pair`
  // on 127.0.0.1 at the invitation's port, approve_pairing with every permission. False
  // (with the test failed) when any step does not come through.
  bool pair(Quorvel& app);

  // quorvel-peer with the global options to dial the host, then `arguments`.
  std::vector<std::string> command(const std::vector<std::string>& arguments) const;
  // One `rpc METHOD BODY`: the exit status and standard output.
  std::pair<int, std::string> rpc(const std::string& method, const Json& body) const;
  // StartProcess of `agent` in `cwd`: the ProcessInfo, or null.
  Json start_agent(const std::string& agent, const std::filesystem::path& cwd,
                   const std::string& operation_id = "start-1") const;

 private:
  std::filesystem::path folder_;
  std::filesystem::path key_;
  std::string name_;
  std::string id_;
  std::string host_;
  std::string address_;
};

// Runs a program to its end (at most `limit`), its standard output and error into `output`;
// the exit status, or nullopt when it had to be killed.
std::optional<int> run_to_end(const std::vector<std::string>& argv,
                              const std::filesystem::path& output,
                              std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace agent_tessel_desktop_lib::testing
