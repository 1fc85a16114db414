/*
 * Builds the surroundings of a GUI test out of child processes and drives the application inside
 * them. An X server and a session bus each report their display or address through a pipe once
 * they are up; the application gets these in its environment, with folders under a home of the
 * test's choice. The test then talks to it over a Unix socket, one line of JSON each way, and page
 * scripts and panel commands travel as such requests. Screenshots are taken and measured with
 * ImageMagick. The child processes belong to Process objects, whose destructors kill what still
 * runs, so the servers must outlive the application that uses them.
 */
#include "gui_session.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <stdexcept>

#include "quorvel/keychain/testing.hpp"

extern char** environ;

namespace agent_tessel_desktop_lib::testing {

namespace {

// Reads one line from `fd` within `limit`; the descriptor is the read end of a pipe.
std::string read_line(int fd, std::chrono::milliseconds limit) {
  // Reads a byte at a time, so nothing after the newline is taken from the pipe. The deadline
  // covers the whole line, not each byte. On a time-out or a closed pipe the text so far comes
  // back; the callers take an empty one as a failed start.
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (line.empty() || line.back() != '\n') {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char c;
    if (::read(fd, &c, 1) != 1) break;
    line += c;
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

}  // namespace

std::map<std::string, std::string> environment_with(
    const std::map<std::string, std::string>& changes) {
  std::map<std::string, std::string> env;
  for (char** entry = environ; *entry; ++entry) {
    const std::string text = *entry;
    const auto equals = text.find('=');
    // Split at the first equals sign, so a value may hold more of them: A=b=c gives A the value
    // b=c.
    if (equals != std::string::npos) env[text.substr(0, equals)] = text.substr(equals + 1);
  }
  for (const auto& [name, value] : changes) {
    // An empty value removes the variable instead of setting it to nothing; the launch of the
    // application relies on this to unset WAYLAND_DISPLAY and others.
    if (value.empty())
      env.erase(name);
    else
      env[name] = value;
  }
  return env;
}

Process::Process(const std::vector<std::string>& argv,
                 const std::map<std::string, std::string>& env, int pass_fd,
                 const std::filesystem::path& output) {
  std::vector<std::string> env_text;
  for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
  // These point into argv and env_text, so env_text must be complete before its pointers are
  // taken: growing it later would move the strings. Building all this before the fork leaves the
  // child no allocation to do.
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  int out = -1;
  // If the file cannot be opened, out stays -1 and the child writes to the test's own output.
  if (!output.empty()) out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  // The child leads a process group of its own, which the destructor can kill as a whole. execvpe
  // looks the program up on the test's PATH, not on the one in `env`. A program that cannot be
  // started shows as exit status 127, as in a shell.
  if (pid_ == 0) {
    // Descriptor 3 is the number that the X server and the bus are told to report on.
    if (pass_fd >= 0) ::dup2(pass_fd, 3);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    ::setpgid(0, 0);
    ::execvpe(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  if (out >= 0) ::close(out);
}

Process::~Process() {
  // The group's kill also reaches children of the child; the second covers a child that has not
  // made its group yet. A process already collected is left alone, since its pid may belong to
  // another by now.
  if (!status_) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
  }
}

bool Process::running() {
  if (status_) return false;
  int status;
  // This also collects the child: the first call after its end stores the status, and later calls
  // answer from status_ without waiting on the pid again.
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    // A death by signal is reported as a shell does it: SIGKILL, signal 9, gives 137.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  return true;
}

std::optional<int> Process::wait_for(std::chrono::milliseconds limit) {
  // The result of the poll is not needed, as running() has filled status_ if the process ended.
  // Nullopt means that it still runs; nothing is killed here.
  quorvel::sys::testing::eventually([this] { return !running(); }, limit);
  return status_;
}

void Process::signal(int signo) {
  ::kill(pid_, signo);
}

XServer::XServer(int width, int height) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // With -displayfd the server picks a free display number itself and reports it when ready, so
  // tests running side by side do not collide. The test closes its write end right after the
  // start; otherwise a server that dies early would not show as the end of the pipe, and the read
  // would wait out its limit.
  process_ = std::make_unique<Process>(
      std::vector<std::string>{"Xvfb", "-displayfd", "3", "-screen", "0",
                               std::to_string(width) + "x" + std::to_string(height) + "x24",
                               "-nolisten", "tcp", "-noreset"},
      environment_with({}), fds[1]);
  ::close(fds[1]);
  const auto number = read_line(fds[0], std::chrono::seconds(20));
  ::close(fds[0]);
  if (number.empty()) throw std::runtime_error("Xvfb did not start");
  display_ = ":" + number;
}

bool XServer::screenshot(const std::filesystem::path& path) const {
  // A time-out counts as failure too, since nullopt is not equal to 0.
  Process import({"import", "-display", display_, "-window", "root", path.string()},
                 environment_with({}));
  return import.wait_for(std::chrono::seconds(20)) == 0;
}

bool name_has_owner(const std::string& address, const char* name) {
  GError* failure = nullptr;
  // A connection of its own to the given address, as the test process may deal with several buses.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &failure);
  if (!bus) {
    g_error_free(failure);
    return false;
  }
  // NameHasOwner only asks and does not start a service for the name. A failed call leaves `owned`
  // false, so a caller that polls simply tries again.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      nullptr);
  gboolean owned = FALSE;
  if (reply) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  }
  g_object_unref(bus);
  return owned;
}

SessionBus::SessionBus(Keyring keyring) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> argv{"dbus-daemon", "--nofork", "--nopidfile", "--print-address=3"};
  // Without activation a request for the Secret Service cannot start a daemon behind the test's
  // back. With lockable, the daemon started below is then the one that serves the name.
  if (keyring == Keyring::absent || keyring == Keyring::lockable) {
    // The session configuration without its service folders: no name can be activated.
    bus_folder_ = std::make_unique<quorvel::sys::testing::TempFolder>();
    const auto config = bus_folder_->path() / "session.conf";
    quorvel::sys::testing::write_file(
        config,
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
        "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig><type>session</type><keep_umask/><listen>unix:tmpdir=/tmp</listen>"
        "<auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" "
        "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>"
        "</busconfig>\n");
    argv.push_back("--config-file=" + config.string());
  } else {
    argv.push_back("--session");
  }
  process_ = std::make_unique<Process>(argv, environment_with({}), fds[1]);
  ::close(fds[1]);
  address_ = read_line(fds[0], std::chrono::seconds(20));
  ::close(fds[0]);
  if (address_.empty()) throw std::runtime_error("dbus-daemon did not start");
  // The daemon needs the bus address, so it can start only now.
  if (keyring == Keyring::unlocked || keyring == Keyring::lockable) start_keyring();
}

void SessionBus::start_keyring() {
  // As scripts/with-test-session does: the password on standard input unlocks (or creates)
  // the login keyring, kept in a folder of this bus's own.
  keyring_home_ = std::make_unique<quorvel::sys::testing::TempFolder>();
  const auto home = keyring_home_->path();
  std::filesystem::create_directories(home / "data");
  std::filesystem::create_directories(home / "run");
  std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
  // The shell stays as parent of the pipeline, so the daemon is ended through the process group
  // rather than by its own pid. The empty GNOME_KEYRING_CONTROL removes the variable, which could
  // point to the keyring of the session the tests run in.
  keyring_ = std::make_unique<Process>(
      std::vector<std::string>{"sh", "-c",
                               "printf 'quorvel-test\\n' | exec gnome-keyring-daemon --foreground "
                               "--unlock --components=secrets"},
      environment_with({{"DBUS_SESSION_BUS_ADDRESS", address_},
                        {"XDG_DATA_HOME", (home / "data").string()},
                        {"XDG_RUNTIME_DIR", (home / "run").string()},
                        {"GNOME_KEYRING_CONTROL", ""}}),
      -1, home / "keyring.log");
  // A running daemon is not enough: an application started before the name is taken would find no
  // Secret Service.
  if (!quorvel::sys::testing::eventually(
          [&] { return name_has_owner(address_, "org.freedesktop.secrets"); },
          std::chrono::seconds(20))) {
    throw std::runtime_error("gnome-keyring did not take the Secret Service name");
  }
}

void SessionBus::lock_keyring() {
  const auto locked = quorvel::keychain::testing::lock_login_keyring(address_);
  // ASSERT_TRUE returns from this function only; the calling test goes on unless it checks for a
  // fatal failure.
  ASSERT_TRUE(locked) << locked.error();
}

void SessionBus::unlock_keyring() {
  const auto unlocked = quorvel::keychain::testing::unlock_login_keyring(address_);
  ASSERT_TRUE(unlocked) << unlocked.error();
}

// The keyring goes before its bus.
SessionBus::~SessionBus() {
  keyring_.reset();
}

NetworkNamespace::NetworkNamespace() {
  // The sleep only keeps the namespace alive. unshare becomes sleep without a new process, so the
  // holder's pid leads to the namespace for as long as this object lives.
  holder_ = std::make_unique<Process>(
      std::vector<std::string>{"unshare", "--net", "--", "sleep", "1000000"}, environment_with({}));
  // Until unshare has made the namespace, the holder is still in ours.
  const auto namespace_of = [](const std::string& process) {
    struct stat info {};
    // The inode number identifies a namespace; 0 means that it could not be read.
    return ::stat(("/proc/" + process + "/ns/net").c_str(), &info) == 0 ? info.st_ino : 0;
  };
  const auto own = namespace_of("self");
  if (!quorvel::sys::testing::eventually(
          [&] {
            const auto held = namespace_of(std::to_string(holder_->pid()));
            return held != 0 && held != own;
          },
          std::chrono::seconds(20))) {
    throw std::runtime_error("no network namespace of the test's own");
  }
  auto up = enter();
  for (const char* word : {"ip", "link", "set", "lo", "up"}) up.push_back(word);
  Process link(up, environment_with({}));
  if (link.wait_for(std::chrono::seconds(20)) != 0) throw std::runtime_error("loopback stays down");
}

std::vector<std::string> NetworkNamespace::enter() const {
  // A prefix for a command line: the closing "--" lets the caller append a program and its
  // arguments. It works only while the holder runs.
  return {"nsenter", "--net=/proc/" + std::to_string(holder_->pid()) + "/ns/net", "--"};
}

std::vector<std::string> NetworkNamespace::enter_as(uid_t uid, gid_t gid) const {
  // nsenter changes the user, not Process, because joining the namespace takes privileges that an
  // ordinary user lacks.
  return {"nsenter",  "--net=/proc/" + std::to_string(holder_->pid()) + "/ns/net",
          "--setuid", std::to_string(uid),
          "--setgid", std::to_string(gid),
          "--"};
}

Quorvel::Quorvel(const XServer& x, const SessionBus* bus, const std::filesystem::path& home,
                 LaunchOptions options) {
  // Launches that share a home get a socket and a log each: control-0 and quorvel-0.log, then
  // control-1 and quorvel-1.log.
  static std::atomic<int> runs{0};
  const int run = runs++;
  control_ = home / ("control-" + std::to_string(run));
  output_ = home / ("quorvel-" + std::to_string(run) + ".log");
  std::filesystem::create_directories(home / "run");
  std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
  std::map<std::string, std::string> env = {
      {"DISPLAY", x.display()},
      {"DBUS_SESSION_BUS_ADDRESS", bus ? bus->address() : ""},
      {"HOME", home.string()},
      {"XDG_CONFIG_HOME", (home / "config").string()},
      {"XDG_STATE_HOME", (home / "state").string()},
      {"XDG_DATA_HOME", (home / "data").string()},
      {"XDG_CACHE_HOME", (home / "cache").string()},
      {"XDG_RUNTIME_DIR", (home / "run").string()},
      {"WAYLAND_DISPLAY", ""},
      {"GDK_BACKEND", ""},
      {"NO_AT_BRIDGE", "1"},
      {"QUORVEL_TEST_CONTROL", options.control ? control_.string() : ""},
      // GTK and WebKit keep allocations for the life of the process; the application's own
      // objects are covered by the display-free tests under LeakSanitizer.
      {"ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1"},
      {"UBSAN_OPTIONS", "print_stacktrace=1:halt_on_error=1"},
  };
  // Applied last, so a test can replace any of the values above, or unset one with an empty
  // string.
  for (const auto& [name, value] : options.environment) env[name] = value;
  // The wrapper comes first, such as nsenter with its options, then the application and its
  // arguments.
  std::vector<std::string> argv = options.wrapper;
  argv.push_back(QUORVEL_BINARY);
  argv.insert(argv.end(), options.arguments.begin(), options.arguments.end());
  process_ = std::make_unique<Process>(argv, environment_with(env), -1, output_);
  // Without a control channel the constructor does not wait for the application, and request()
  // answers with an error.
  if (!options.control) return;
  const bool connected = quorvel::sys::testing::eventually(
      [this] {
        // An application that has ended will not open its socket, so the poll stops at once;
        // socket_ is still -1 and the check below reports it.
        if (!process_->running()) return true;
        // Each attempt takes a new socket, as one whose connect failed cannot be relied on for
        // another try.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The zeroed address and the size less one keep the path terminated; the home's path must
        // be short enough to fit in sun_path.
        std::strncpy(address.sun_path, control_.c_str(), sizeof address.sun_path - 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
          socket_ = fd;
          return true;
        }
        ::close(fd);
        return false;
      },
      std::chrono::seconds(30));
  if (!connected || socket_ < 0) {
    // The test is marked as failed but no exception is thrown, so the object stays usable and its
    // log can still be read.
    ADD_FAILURE() << "no control channel; output:\n" << quorvel::sys::testing::read_file(output_);
  }
}

Quorvel::~Quorvel() {
  // The channel closes first; process_ is destroyed after this body and kills an application that
  // still runs.
  if (socket_ >= 0) ::close(socket_);
}

Json Quorvel::request(const Json& request) {
  if (socket_ < 0) return Json::object({{"error", "no control channel"}});
  // A newline ends each message. Compact JSON escapes line breaks inside strings, so none can
  // occur earlier.
  const auto text = quorvel::json::dump_compact(request) + "\n";
  // With MSG_NOSIGNAL a closed channel makes send fail, where SIGPIPE would end the whole test
  // program.
  if (::send(socket_, text.data(), text.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(text.size())) {
    ADD_FAILURE() << "control channel closed";
    return Json::object({{"error", "control channel closed"}});
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (buffer_.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{socket_, POLLIN, 0};
    char chunk[65536];
    ssize_t n = 0;
    // The order matters: poll gets only a positive time, and read runs only when there is
    // something to take. A read of 0 bytes means that the application closed the channel.
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0 ||
        (n = ::read(socket_, chunk, sizeof chunk)) <= 0) {
      ADD_FAILURE() << "no answer to " << text;
      return Json::object({{"error", "no answer"}});
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
  const auto end = buffer_.find('\n');
  auto answer = quorvel::json::parse_strict(buffer_.substr(0, end));
  // Bytes after the newline stay in buffer_ for the next call.
  buffer_.erase(0, end + 1);
  if (!answer) return Json::object({{"error", "unreadable answer"}});
  return *answer;
}

Json Quorvel::eval(const std::string& script) {
  auto answer = request({{"op", "eval"}, {"script", script}});
  if (answer.contains("ok")) return answer["ok"];
  // An error comes back as an object, so a comparison with the expected value fails instead of
  // throwing.
  return Json::object({{"error", answer.value("error", "")}});
}

Json Quorvel::invoke(const std::string& command, const Json& args) {
  // JSON text is a script literal: nothing of the test's values is spliced in unquoted.
  const Json message = {{"op", "invoke"}, {"cmd", command}, {"args", args}};
  // Dumped twice: the first makes the message's text, the second turns that into a quoted script
  // string, so {"op":"invoke"} becomes "{\"op\":\"invoke\"}". The reply is JSON text as well and
  // is parsed in the page.
  return eval("return JSON.parse(await window.webkit.messageHandlers.quorvel.postMessage(" +
              quorvel::json::dump_compact(Json(quorvel::json::dump_compact(message))) + "));");
}

bool Quorvel::wait_loaded(std::chrono::milliseconds limit) {
  return quorvel::sys::testing::eventually(
      [this] {
        const auto state = window();
        // An object without `loads` counts as 0, and the poll goes on.
        return state.is_object() && state.value("loads", 0) >= 1;
      },
      limit);
}

namespace {

// ImageMagick's fx `expression` over `area` of a PNG; -1 when it cannot say.
double area_statistic(const std::filesystem::path& png, std::array<int, 4> area,
                      const std::string& expression) {
  // The result lies beside the picture, shot.png giving shot.statistic, and a second measurement
  // replaces it.
  const auto out = png.parent_path() / (png.stem().string() + ".statistic");
  // ImageMagick wants the size before the position: x 10, y 20, width 300, height 400 becomes
  // 300x400+10+20.
  const auto crop = std::to_string(area[2]) + "x" + std::to_string(area[3]) + "+" +
                    std::to_string(area[0]) + "+" + std::to_string(area[1]);
  Process convert({"convert", png.string(), "-crop", crop, "-format", expression, "info:"},
                  environment_with({}), -1, out);
  if (convert.wait_for(std::chrono::seconds(20)) != 0) return -1;
  try {
    // Error output lands in the same file, so text that does not start with a number makes stod
    // throw and gives -1, which no real mean or deviation can be.
    return std::stod(quorvel::sys::testing::read_file(out));
  } catch (...) {
    return -1;
  }
}

}  // namespace

double mean_brightness(const std::filesystem::path& png, std::array<int, 4> area) {
  return area_statistic(png, area, "%[fx:mean]");
}

double brightness_deviation(const std::filesystem::path& png, std::array<int, 4> area) {
  // 0 for an area of a single colour, growing with contrast; fx values run from 0 to 1.
  return area_statistic(png, area, "%[fx:standard_deviation]");
}

std::filesystem::path screenshot_folder() {
  return QUORVEL_SCREENSHOT_DIR;
}

}  // namespace agent_tessel_desktop_lib::testing
