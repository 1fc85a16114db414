/*
 * These tests run the command that opens the log folder, with small shell scripts in place of the
 * system's opener. The script leaves the path it received in a file, which shows what the command
 * passed on, and its exit status selects success or failure. Each failure case starts from working
 * services, breaks one of them and builds a new shell state from the result.
 */
#include "agent_tessel_desktop_lib/commands/errors.hpp"
#include "commands_fixture.hpp"

namespace agent_tessel_desktop_lib::commands {
namespace {

class OpenLogs : public testing::CommandsTest {
 protected:
  // An opener that writes the folder it was given next to itself and exits with `status`.
  std::string opener(int status) {
    // The status is part of the name, so openers with different results can stand side by side in
    // the temporary folder.
    const auto path = temp_.path() / ("opener-" + std::to_string(status));
    // Using printf with %s adds no newline, so the file can be compared with the path exactly.
    quorvel::sys::testing::write_script(path, "printf '%s' \"$1\" > '" +
                                                  (temp_.path() / "opened").string() + "'\nexit " +
                                                  std::to_string(status));
    return path.string();
  }
  std::filesystem::path logs() const { return temp_.path() / "logs"; }
};

TEST_F(OpenLogs, CreatesTheFolderWhenMissingAndOpensIt) {
  services_.folder_opener = opener(0);
  ASSERT_FALSE(std::filesystem::exists(logs()));
  ASSERT_TRUE(await(open_logs(state())));
  EXPECT_TRUE(std::filesystem::is_directory(logs()));
  // The file can be read at once, because the command waits for the opener to exit.
  EXPECT_EQ(quorvel::sys::testing::read_file(temp_.path() / "opened"), logs().string());
  // Deleted meanwhile: made again.
  std::filesystem::remove_all(logs());
  ASSERT_TRUE(await(open_logs(state())));
  EXPECT_TRUE(std::filesystem::is_directory(logs()));
}

TEST_F(OpenLogs, Failures) {
  // Each case gives a change to the working services and the one error it must lead to.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    agentd::types::TesselError expected;
  };
  const Case cases[] = {
      {"opener exits 1", [this] { services_.folder_opener = opener(1); }, errors::opener_failed()},
      {"opener missing",
       [this] { services_.folder_opener = (temp_.path() / "no-such-opener").string(); },
       errors::opener_unstartable()},
      {"folder unknown",
       [this] { services_.log_folder = [] { return std::optional<std::filesystem::path>(); }; },
       errors::log_folder_unknown()},
      {"folder cannot be made",
       [this] {
         // A regular file takes the place of the parent folder, so creating logs beneath it fails
         // whatever rights the test runs with.
         quorvel::sys::testing::write_file(temp_.path() / "file", "");
         services_.log_folder = [folder = temp_.path() / "file" / "logs"] {
           return std::optional(folder);
         };
       },
       errors::log_folder_uncreatable()},
  };
  for (const auto& c : cases) {
    // Both services are put back first, so that one case's damage does not reach the next.
    services_.folder_opener = opener(0);
    services_.log_folder = [folder = logs()] { return std::optional(folder); };
    c.arrange();
    // The state is created after arrange, since it is built from the services as they are at this
    // moment.
    auto shell = runtime::AppState::create(services_);
    EXPECT_EQ(await(open_logs(*shell)).error(), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace agent_tessel_desktop_lib::commands
