// quorvel-peer's relay flags and an invitation's relay: what the endpoint is given, what
// is refused, and that the access key shows in no output.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "quorvel/relay_testing/relay_testing.hpp"
#include "quorvel/sys/bounded_wait.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The tests search for this text in the peer's output, so it has to be distinctive enough not to
// appear there by chance.
constexpr const char* kAccessKey = "relay-access-key-4417";

struct Run {
  int status = -1;     // -1: still running at the limit, then killed
  std::string output;  // standard output and standard error together
};

// Runs quorvel-peer with `args` and `input` on its standard input until it exits or its
// output holds `until`, then ends it.
Run run_peer(const std::vector<std::string>& args, const std::string& until = {},
             const std::string& input = {}) {
  // One pipe takes both output streams, so the messages stay in the order written and a leaked key
  // is found in either.
  int out[2];
  // Close-on-exec keeps the original descriptors out of the new program, while the copies made by
  // dup2 stay open. A failed pipe returns the default Run with status -1.
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  // A pipe holds far more than the few bytes written before the child starts.
  int in[2];
  // The input is written and the write end closed before the fork, so the child reads exactly this
  // text and then end of file. Empty input gives end of file at once.
  if (::pipe2(in, O_CLOEXEC) != 0) return {};
  (void)!::write(in[1], input.data(), input.size());
  ::close(in[1]);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(out[1], STDERR_FILENO);
    ::dup2(in[0], STDIN_FILENO);
    // execv wants mutable pointers and a null at the end. The pointers refer to strings in args,
    // which stay alive until the exec replaces the process.
    std::vector<char*> argv{const_cast<char*>(QUORVEL_PEER_BINARY)};
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execv(QUORVEL_PEER_BINARY, argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(in[0]);
  Run run;
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  bool ended = false;
  // The whole output so far is searched each time, so a text split between two reads is still
  // found. With an empty until, only end of file or the deadline ends the loop.
  while (!ended && (until.empty() || run.output.find(until) == std::string::npos)) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd readable{out[0], POLLIN, 0};
    // A timeout or an interrupted wait goes back to the top, where the remaining time is worked
    // out again and decides whether to stop.
    if (::poll(&readable, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    const ssize_t n = ::read(out[0], chunk, sizeof chunk);
    // End of file means that no process holds the write end any more, which requires the parent to
    // have closed its own copy above.
    if (n <= 0)
      ended = true;
    else
      run.output.append(chunk, static_cast<std::size_t>(n));
  }
  // Reached with ended false when the awaited text appeared or the time ran out; either way the
  // process may still be serving and has to be told to stop.
  if (!ended) ::kill(pid, SIGTERM);
  ::close(out[0]);
  const int status = quorvel::sys::testing::wait_child_within(pid, "quorvel-peer's exit");
  // A run stopped by this function reports -1 even when the awaited text was found, so tests that
  // pass until must judge by the output.
  run.status = ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// Gives each test a fresh folder for its key, secrets and certificates, removed with everything in
// it afterwards.
class PeerRelayFlags : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "quorvel-peer-relay-XXXXXX").string();
    folder_ = ::mkdtemp(pattern.data());
  }
  void TearDown() override { fs::remove_all(folder_); }

  // A file holding `text` as its one line.
  std::string secret_file(const std::string& text, const char* name = "secret") const {
    // A second file of the same name replaces the first, so a test that needs several at once must
    // name them.
    const auto path = folder_ / name;
    std::FILE* file = std::fopen(path.c_str(), "w");
    if (file) {
      // With empty text the file holds just a newline, which is how the empty key case is made.
      std::fputs((text + "\n").c_str(), file);
      std::fclose(file);
    }
    return path.string();
  }

  // The key option goes in front of the subcommand and its arguments, as the peer's other options
  // do.
  std::vector<std::string> with_key(std::vector<std::string> args) const {
    args.insert(args.begin(), {"--key", (folder_ / "peer.key").string()});
    return args;
  }

  fs::path folder_;
};

TEST_F(PeerRelayFlags, TheRelayFlagsGiveTheEndpointItsRelayInCanonicalForm) {
  // Port 9 of loopback: nothing there answers, and nothing leaves the machine.
  const std::string ca = (folder_ / "ca.pem").string();
  // An empty file is enough here: the test ends once the relay has been printed, and no
  // certificate has to be verified.
  std::FILE* file = std::fopen(ca.c_str(), "w");
  ASSERT_NE(file, nullptr);
  std::fclose(file);
  // The access key from a file, from standard input, and from the command line, where
  // every local user can read it.
  struct Form {
    const char* name;
    std::vector<std::string> key;
    std::string input;
  };
  // Three ways to hand over the same key. Only the second uses standard input, which "-" selects
  // in place of a file name.
  const Form forms[] = {
      {"a file", {"--relay-key-file", secret_file(kAccessKey)}, ""},
      {"standard input", {"--relay-key-file", "-"}, std::string(kAccessKey) + "\n"},
      {"the command line", {"--relay-key", kAccessKey}, ""},
  };
  for (const auto& form : forms) {
    SCOPED_TRACE(form.name);
    std::vector<std::string> args = {"--relay", "https://127.0.0.1:9"};
    args.insert(args.end(), form.key.begin(), form.key.end());
    args.insert(args.end(), {"--relay-ca", ca, "serve-echo"});
    // The URL is given without a final slash and awaited with one, which is the canonical form in
    // the test's name. The run is ended as soon as that line appears.
    auto run = run_peer(with_key(args), "relay https://127.0.0.1:9/\n", form.input);
    EXPECT_NE(run.output.find("relay https://127.0.0.1:9/\n"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find(kAccessKey), std::string::npos) << run.output;
  }

  // Waiting for "bound " lets the endpoint start fully, so an absent relay line does not merely
  // mean that the process was stopped too soon.
  auto without = run_peer(with_key({"serve-echo"}), "bound ");
  EXPECT_EQ(without.output.find("relay "), std::string::npos) << "no relay unless named";
}

TEST_F(PeerRelayFlags, RelayFlagsThatCannotServeAreRefusedWithoutRepeatingTheKey) {
  const std::string relay = "https://127.0.0.1:9";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* message;
  };
  // Has a name of its own because the table writes further secret files, which would otherwise
  // replace it before the cases run.
  const std::string key_file = secret_file(kAccessKey, "relay.key");
  // Options that do not fit together give status 2 and the usage text; values that are well placed
  // but cannot be used give 1 and a message about the value. The key with the control byte is 22
  // bytes long, well within 1 to 256, so it is refused for its content and not its length.
  const Case cases[] = {
      {"a key without a relay", {"--relay-key-file", key_file, "serve-echo"}, 2, "usage:"},
      {"a key on the command line without a relay",
       {"--relay-key", kAccessKey, "serve-echo"},
       2,
       "usage:"},
      {"a key both in a file and on the command line",
       {"--relay", relay, "--relay-key-file", key_file, "--relay-key", kAccessKey, "serve-echo"},
       2,
       "usage:"},
      {"a key file that is not there",
       {"--relay", relay, "--relay-key-file", (folder_ / "absent.key").string(), "serve-echo"},
       1,
       "cannot read the relay access key's file"},
      {"a relay without its value", {"--relay"}, 2, "usage:"},
      {"a relay that is not https",
       {"--relay", "http://127.0.0.1:9", "--relay-key-file", key_file, "serve-echo"},
       1,
       "the relay URL is not an https URL"},
      {"a relay URL with a fragment",
       {"--relay", relay + "/#x", "--relay-key-file", key_file, "serve-echo"},
       1,
       "the relay URL is not an https URL"},
      {"a key with a control byte",
       {"--relay", relay, "--relay-key-file",
        secret_file(std::string(kAccessKey) + "\x7f", "control.key"), "serve-echo"},
       1,
       "the relay access key is not 1 to 256 bytes"},
      {"an empty key",
       {"--relay", relay, "--relay-key-file", secret_file("", "empty.key"), "serve-echo"},
       1,
       "the relay access key is not 1 to 256 bytes"},
      {"a CA file that is not there",
       {"--relay", relay, "--relay-ca", (folder_ / "absent.pem").string(), "serve-echo"},
       1,
       "cannot read the relay CA file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No text is awaited, so the peer must end by itself. One that accepted the flags and began
    // serving would be stopped at the time limit and report -1.
    auto run = run_peer(with_key(c.args));
    EXPECT_EQ(run.status, c.status) << run.output;
    EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find(kAccessKey), std::string::npos) << run.output;
  }
}

TEST_F(PeerRelayFlags, ADialThroughARelayWithNoHostBehindItFailsAndLeavesNothingRunning) {
  auto certificates = quorvel::relay_testing::make_certificates(folder_ / "certs");
  ASSERT_TRUE(certificates) << certificates.error();
  // Port 0 lets the system choose a free one, and relay->port() then gives the real number for the
  // peer's URL.
  auto relay = quorvel::relay_testing::RelayProcess::start(
      QUORVEL_RELAY_BINARY, folder_,
      {"--cert", certificates->cert_file.string(), "--key", certificates->key_file.string(),
       "--listen", "127.0.0.1:0"});
  ASSERT_TRUE(relay) << relay.error();
  // Registered at the relay, the peer races a direct address where nothing answers and a
  // host key nobody registered; its relay client must be gone before the process is
  // (under the sanitizers a leak would change the exit status).
  auto run = run_peer(with_key({"--relay", fmt::format("https://127.0.0.1:{}", relay->port()),
                                "--relay-key-file", secret_file(kAccessKey), "--relay-ca",
                                certificates->ca_file.string(), "--host", std::string(64, 'a'),
                                "--addr", "127.0.0.1:9", "--timeout-ms", "3000", "rpc", "Ping"}));
  // The peer's limit of 3000 milliseconds is well below the 20 seconds run_peer allows, so the
  // failure is the peer's own answer and not a kill.
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_NE(run.output.find("\"code\":\"network_error\""), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("LeakSanitizer"), std::string::npos) << run.output;
  // The relay's own output shows that the peer did register there, so the dial failed for want of
  // a host and not for want of a relay.
  EXPECT_NE(relay->output().find("registered from 127.0.0.1"), std::string::npos)
      << relay->output();
  // The relay is stopped before its output is searched, so lines from its shutdown are included in
  // the check for the key.
  EXPECT_EQ(relay->stop(), 0) << relay->output();
  EXPECT_EQ((run.output + relay->output()).find(kAccessKey), std::string::npos);
}

TEST_F(PeerRelayFlags, AnInvitationsRelayThatCannotServeIsAUsageErrorBeforeAnyDial) {
  // The session, token, host and address are all present, so the http relay URL is the only thing
  // wrong with this invitation.
  const std::string invitation =
      std::string(R"({"session_id":"s","token":"t","endpoint_id":")") + std::string(64, 'a') +
      R"(","network":{"direct_addresses":["127.0.0.1:9"],"relay_access_key":")" + kAccessKey +
      R"(","relay_url":"http://127.0.0.1:9/"}})";
  auto run = run_peer(with_key({"pair", "--invitation-file", secret_file(invitation)}));
  // The same bad URL given with --relay ends with status 1, but inside an invitation it counts as
  // a wrong argument and gives 2.
  EXPECT_EQ(run.status, 2) << run.output;
  EXPECT_NE(run.output.find("the invitation's relay: the relay URL is not an https URL"),
            std::string::npos)
      << run.output;
  // The key is in the invitation given, but the refusal does not repeat it.
  EXPECT_EQ(run.output.find(kAccessKey), std::string::npos) << run.output;
}

}  // namespace
