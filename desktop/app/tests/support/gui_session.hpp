#pragma once
// The real application under test: a private X server (Xvfb) of a chosen size, a private
// D-Bus session bus, a home folder of its own, and the `quorvel` executable driven through
// its test control channel.

#include <sys/types.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quorvel/json/json.hpp"
#include "quorvel/sys/testing.hpp"

namespace agent_tessel_desktop_lib::testing {

using quorvel::json::Json;

// The same value with object members unordered, for comparing what a page answers (its
// objects keep their own member order).
inline nlohmann::json unordered(const Json& value) {
  return nlohmann::json::parse(value.dump());
}

// A child process with its own environment; killed (SIGKILL) and reaped on destruction.
class Process {
 public:
  // `pass_fd`: a descriptor the child gets as descriptor 3 (Xvfb's -displayfd, dbus's
  // --print-address), or -1.
  Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
          int pass_fd = -1, const std::filesystem::path& output = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // The exit status once the process has ended within `limit` (128 + signal when killed).
  std::optional<int> wait_for(std::chrono::milliseconds limit);
  bool running();
  void signal(int signo);

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Whether `name` has an owner on the bus at `address`.
bool name_has_owner(const std::string& address, const char* name);

// The environment of this test process with the given variables replaced ("" removes).
std::map<std::string, std::string> environment_with(
    const std::map<std::string, std::string>& changes);

class XServer {
 public:
  XServer(int width, int height);
  const std::string& display() const { return display_; }
  // A PNG of the whole screen, written to `path` (ImageMagick's import).
  bool screenshot(const std::filesystem::path& path) const;
  // Ends the X server at once, as the end of a desktop session does.
  void stop() { process_.reset(); }

 private:
  std::string display_;
  std::unique_ptr<Process> process_;
};

enum class Keyring {
  unlocked,  // a throw-away gnome-keyring, unlocked, owning the Secret Service name
  none,      // nothing started (a lookup may still activate a locked keyring)
  absent,    // nothing started, and a bus that can activate nothing: no Secret Service at all
  lockable,  // a throw-away gnome-keyring, unlocked, on a bus that can activate nothing else,
             // so once locked no unlock prompt can show and every unlock request is dismissed
};

// A private session bus; by default with an unlocked throw-away keyring on it, started and
// owning org.freedesktop.secrets before the constructor returns (so the application never
// activates a locked one of its own).
class SessionBus {
 public:
  explicit SessionBus(Keyring keyring = Keyring::unlocked);
  ~SessionBus();
  const std::string& address() const { return address_; }
  // Starts the throw-away unlocked keyring on this bus (done by the constructor for
  // Keyring::unlocked); returns once it owns the Secret Service name.
  void start_keyring();
  // The keyring's login collection locked, or unlocked with its password (as a completed
  // unlock prompt does); a failure fails the test.
  void lock_keyring();
  void unlock_keyring();
  // Ends the bus daemon (and the keyring on it) at once, as a crashed session bus does.
  void stop() {
    keyring_.reset();
    process_.reset();
  }

 private:
  std::string address_;
  std::unique_ptr<quorvel::sys::testing::TempFolder> bus_folder_;
  std::unique_ptr<Process> process_;
  std::unique_ptr<quorvel::sys::testing::TempFolder> keyring_home_;
  std::unique_ptr<Process> keyring_;
};

struct LaunchOptions {
  std::vector<std::string> arguments;
  std::map<std::string, std::string> environment;  // extra variables ("" removes)
  bool control = true;                             // open the control channel and wait for it
  // A command the application runs under (its arguments come first), such as a
  // NetworkNamespace's enter().
  std::vector<std::string> wrapper;
};
inline LaunchOptions with_arguments(std::vector<std::string> arguments) {
  LaunchOptions options;
  options.arguments = std::move(arguments);
  return options;
}

// A network namespace of the test's own (needs root), kept by a sleeping process: abstract
// Unix socket names claimed inside it are seen by nobody outside. Its loopback link is up.
class NetworkNamespace {
 public:
  NetworkNamespace();
  // The command prefix that runs a program inside it, optionally as another user.
  std::vector<std::string> enter() const;
  std::vector<std::string> enter_as(uid_t uid, gid_t gid) const;

 private:
  std::unique_ptr<Process> holder_;
};

// One run of the application. Its folders live under `home`.
class Quorvel {
 public:
  Quorvel(const XServer& x, const SessionBus* bus, const std::filesystem::path& home,
          LaunchOptions options = {});
  ~Quorvel();

  // One request on the control channel; fails the test on a broken channel.
  Json request(const Json& request);
  Json window() { return request({{"op", "window"}})["ok"]; }
  // Runs `script` as an async function body in the page; its value or {"error": text}.
  Json eval(const std::string& script);
  // A bridge command from the page, as the panel's client sends it: the reply envelope,
  // {"ok": true, "value": V} or {"ok": false, "error": E}.
  Json invoke(const std::string& command, const Json& args = Json::object());
  // Waits until the page has loaded once.
  bool wait_loaded(std::chrono::milliseconds limit = std::chrono::seconds(30));

  Process& process() { return *process_; }
  const std::filesystem::path& output() const { return output_; }

 private:
  std::filesystem::path control_;
  std::filesystem::path output_;
  std::unique_ptr<Process> process_;
  int socket_ = -1;
  std::string buffer_;
};

// The mean brightness (0 black to 1 white) of `area` (x, y, width, height) of a PNG.
double mean_brightness(const std::filesystem::path& png, std::array<int, 4> area);
// The standard deviation of the brightness over `area`: 0 for one flat colour.
double brightness_deviation(const std::filesystem::path& png, std::array<int, 4> area);

// The test's own event listener, kept in place whatever the page assigns later (the
// panel's client installs its own when it first listens).
inline constexpr const char* test_listener = R"(
  window.__testListener = (name, payload) => { (window.__events ||= []).push([name, payload]); };
  Object.defineProperty(window, '__quorvelEmit', {
    configurable: true,
    get() { return (name, payload) => window.__testListener(name, payload); },
    set(ignored) {},
  });
)";

// Where the tests keep their screenshots (the build folder of the tests).
std::filesystem::path screenshot_folder();

}  // namespace agent_tessel_desktop_lib::testing
