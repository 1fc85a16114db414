// The test host's relay flags: the relay its endpoint gets at each start_network, and the
// command lines it refuses. The access key shows in no output.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "quorvel/relay_testing/relay_testing.hpp"
#include "quorvel/rt/runtime.hpp"
#include "quorvel/sys/fake_tools.hpp"
#include "quorvel/sys/testing.hpp"
#include "test_host_process.hpp"

namespace quorvel::test_host {
namespace {

using Json = quorvel::json::Json;

// Runs the real host binary as a child process with varying relay options, sends it JSON commands
// and compares the relays it reports, its exit code and its output with what is expected. The
// fixture starts each host and gathers its output; the tests differ in where the relay and its key
// come from. Output is recorded only as lines are read, so a search for the key comes after the
// host's output has been read to its end.
constexpr const char* kAccessKey = "relay-access-key-4417";

class TestHostRelayFlags : public ::testing::Test {
 protected:
  // Success here means only that the process was spawned, not that it accepted its options, so the
  // refusal test can use this helper too. Every host of one test gets the same data folder.
  std::unique_ptr<TestHostProcess> start(std::vector<std::string> options) {
    std::filesystem::create_directories(folder_ / "home");
    // With standard error discarded, the searches for the key would see only standard output.
    auto host = std::make_unique<TestHostProcess>(
        runtime_.executor(), QUORVEL_TEST_HOST_BINARY, folder_ / "data",
        quorvel::sys::testing::fake_environment(folder_ / "bin", folder_ / "home"),
        HostStderr::capture, std::move(options));
    EXPECT_TRUE(host->started());
    return host;
  }

  // A file holding `text` as its one line.
  std::string key_file(const std::string& text, const char* name = "relay.key") {
    // A second file in the same test needs a name of its own, or it would overwrite the key that
    // an earlier path still points to.
    const auto path = folder_ / name;
    quorvel::sys::testing::write_file(path, text + "\n");
    return path.string();
  }

  // Everything the host wrote, standard error included.
  static std::string everything(TestHostProcess& host) {
    // Once the output has ended, this call joins the reader thread and so returns all of standard
    // error; before that it may return only a part.
    std::string text = host.stderr_text();
    for (const auto& line : host.output_lines()) text += line + "\n";
    return text;
  }

  // Declared before folder_, whose initializer reads its path.
  quorvel::sys::testing::TempFolder temp_;
  std::filesystem::path folder_ = temp_.path();
  quorvel::rt::Runtime runtime_{1, 1};
};

TEST_F(TestHostRelayFlags, TheCommandLineRelayIsTheEndpointsUnlessTheSettingsNameOne) {
  // Port 9 of loopback: nothing there answers, and nothing leaves the machine.
  auto host = start({"--relay", "https://127.0.0.1:9", "--relay-key-file", key_file(kAccessKey)});
  struct Case {
    const char* name;
    Json args;
    Json relays;
  };
  const Case cases[] = {
      {"no relay in the settings", Json::object(), Json::array({"https://127.0.0.1:9/"})},
      {"the settings' relay in its place",
       {{"relayUrl", "https://127.0.0.2:9"}, {"relayAccessKey", "another-key"}},
       Json::array({"https://127.0.0.2:9/"})},
      {"relays disabled", {{"relaysEnabled", false}}, Json::array()},
  };
  // One host serves all the rounds, so each start must work out its relays afresh: the last round
  // expects none although the command line still names one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json args = c.args;
    args["keyFile"] = (folder_ / "host.key").string();
    auto started = host->call("start_network", args);
    ASSERT_TRUE(started.contains("ok")) << started.dump();
    EXPECT_EQ(started["ok"]["relays"], c.relays);
    // A relay nobody answers for is configured but no way in.
    auto address = host->call("network_address");
    EXPECT_EQ(address["ok"]["relayUrls"], Json::array()) << address.dump();
    EXPECT_TRUE(address["ok"]["directAddresses"].is_array()) << address.dump();
    EXPECT_EQ(host->call("stop_network")["ok"], nullptr);
  }
  EXPECT_EQ(host->call("network_address")["error"]["code"], "invalid_arguments")
      << "no address while the network is stopped";
  // Reads the remaining lines until the output ends, which makes the search below cover
  // everything.
  EXPECT_EQ(host->close_and_wait(), 0);
  EXPECT_EQ(everything(*host).find(kAccessKey), std::string::npos);
}

// The access key from a file, from the first line of standard input (the commands
// following it) and, where every local user can read it, from the command line.
TEST_F(TestHostRelayFlags, TheAccessKeyIsTakenFromAFileStandardInputOrTheCommandLine) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    bool key_on_input = false;
  };
  const Case cases[] = {
      {"a file", {"--relay-key-file", key_file(kAccessKey)}},
      {"standard input", {"--relay-key-file", "-"}, true},
      {"the command line", {"--relay-key", kAccessKey}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = c.options;
    // Put in front of the key options, so the first case runs with --relay, its URL,
    // --relay-key-file and the path.
    options.insert(options.begin(), {"--relay", "https://127.0.0.1:9"});
    auto host = start(options);
    // Must precede the first call, whose JSON line would otherwise be the first line of input and
    // be taken as the key.
    if (c.key_on_input) host->send_line(kAccessKey);
    auto started = host->call("start_network", {{"keyFile", (folder_ / "host.key").string()}});
    ASSERT_TRUE(started.contains("ok")) << started.dump();
    EXPECT_EQ(started["ok"]["relays"], Json::array({"https://127.0.0.1:9/"}));
    EXPECT_EQ(host->close_and_wait(), 0);
    EXPECT_EQ(everything(*host).find(kAccessKey), std::string::npos);
  }
}

// No --relay is given here, so once the settings stop naming a relay there is none to fall back
// on.
TEST_F(TestHostRelayFlags, ASettingsRelayAppliedAndRemovedWithACaFileOfTheCommandLine) {
  auto certificates = quorvel::relay_testing::make_certificates(folder_ / "ca");
  // Stops the test here on failure, since the next line dereferences the result.
  ASSERT_TRUE(certificates) << certificates.error();
  auto host = start({"--relay-ca", certificates->ca_file.string()});
  auto started = host->call("start_network", {{"keyFile", (folder_ / "host.key").string()},
                                              {"relayUrl", "https://127.0.0.1:9"},
                                              {"relayAccessKey", kAccessKey}});
  ASSERT_TRUE(started.contains("ok")) << started.dump();
  EXPECT_EQ(started["ok"]["relays"], Json::array({"https://127.0.0.1:9/"}));
  // The new relay replaces the old one instead of joining it, so the list still holds one entry.
  auto moved = host->call("apply_network", {{"relayUrl", "https://127.0.0.2:9"}});
  EXPECT_EQ(moved["ok"]["relays"], Json::array({"https://127.0.0.2:9/"})) << moved.dump();
  // Settings without relayUrl remove the relay; they do not mean "leave it as it was".
  auto removed = host->call("apply_network", Json::object());
  EXPECT_EQ(removed["ok"]["relays"], Json::array()) << removed.dump();
  EXPECT_EQ(host->close_and_wait(), 0);
  EXPECT_EQ(everything(*host).find(kAccessKey), std::string::npos);
}

TEST_F(TestHostRelayFlags, RelayFlagsThatCannotServeAreUsageErrorsThatDoNotRepeatTheKey) {
  // The same path that start passes as --data; start itself creates only the home folder beside
  // it.
  const std::string data = (folder_ / "data").string();
  struct Case {
    const char* name;
    std::vector<std::string> options;
  };
  const std::string key = key_file(kAccessKey);
  const Case cases[] = {
      {"a key without a relay", {"--relay-key-file", key}},
      {"a key on the command line without a relay", {"--relay-key", kAccessKey}},
      {"a key both in a file and on the command line",
       {"--relay", "https://127.0.0.1:9", "--relay-key-file", key, "--relay-key", kAccessKey}},
      {"a key file that is not there",
       {"--relay", "https://127.0.0.1:9", "--relay-key-file", (folder_ / "absent").string()}},
      {"a relay that is not https", {"--relay", "http://127.0.0.1:9", "--relay-key-file", key}},
      {"a relay URL with a query",
       {"--relay", "https://127.0.0.1:9/?k=1", "--relay-key-file", key}},
      {"a key with a control byte",
       {"--relay", "https://127.0.0.1:9", "--relay-key-file",
        key_file(std::string(kAccessKey) + "\t", "tab.key")}},
      {"a key of 257 bytes",
       {"--relay", "https://127.0.0.1:9", "--relay-key-file",
        key_file(std::string(257, 'k'), "long.key")}},
      {"a CA file that is not there", {"--relay-ca", (folder_ / "absent.pem").string()}},
      {"a flag without its value", {"--relay"}},
      {"an unknown flag", {"--relays", "https://127.0.0.1:9"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto host = start(c.options);
    // Has to come before exit_code, which reads nothing itself. An empty result may also mean that
    // the 20 seconds ran out, but then the output has not ended and exit_code gives -1, failing
    // the next check.
    EXPECT_FALSE(host->read_line(std::chrono::seconds(20))) << "no line before the refusal";
    EXPECT_EQ(host->exit_code(), 2);
    const auto text = everything(*host);
    EXPECT_NE(text.find("quorvel-test-host"), std::string::npos) << text;
    EXPECT_EQ(text.find(kAccessKey), std::string::npos) << text;
    // The overlong key does not contain kAccessKey, so it needs a search of its own; the key with
    // the tab is covered by the one above.
    EXPECT_EQ(text.find(std::string(257, 'k')), std::string::npos);
  }
  EXPECT_FALSE(std::filesystem::exists(data)) << "nothing opened before the refusal";
}

}  // namespace
}  // namespace quorvel::test_host
