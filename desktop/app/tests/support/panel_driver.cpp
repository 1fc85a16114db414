/*
 * Drives the application as a user would and inspects the result from outside. Page-side helpers
 * run scripts through the control channel, while clicks, typing and screenshots go through the X
 * display, so screen_box converts page coordinates to screen pixels for them. Pictures are judged
 * and QR codes read by external programs, which leave their output in files beside the PNG. Other
 * helpers read /proc, the keyring on the test's bus and the routing table. Waits have time limits,
 * and failure comes back as false, an empty value or nullopt, in places with a test failure
 * recorded too.
 */
#include "support/panel_driver.hpp"

#include "quorvel/sys/listening_sockets.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

namespace agent_tessel_desktop_lib::testing {

using quorvel::sys::testing::eventually;
using quorvel::sys::testing::read_file;
using namespace std::chrono_literals;

std::string invoke_text(Quorvel& app, const std::string& command, const Json& args) {
  // The message is encoded twice: the inner dump makes the JSON text that is posted, and the outer
  // one turns that text into a quoted JavaScript string literal, so quotes and backslashes in the
  // arguments cannot break the script.
  const Json message = {{"op", "invoke"}, {"cmd", command}, {"args", args}};
  const auto reply =
      app.eval("return await window.webkit.messageHandlers.quorvel.postMessage(" +
               quorvel::json::dump_compact(Json(quorvel::json::dump_compact(message))) + ");");
  // A script error arrives as an object rather than a string, so it is recorded as a failure here
  // and the caller gets an empty text.
  if (!reply.is_string()) {
    ADD_FAILURE() << command << ": no reply text: " << reply;
    return {};
  }
  return reply.get<std::string>();
}

HostReadiness wait_for_ready_host(Quorvel& app, std::chrono::milliseconds limit) {
  HostReadiness readiness{false, Json()};
  // Each attempt overwrites last_snapshot through the reference, so after a timeout the caller can
  // still show the last state the host reported.
  readiness.ready = eventually(
      [&] {
        auto& snapshot = readiness.last_snapshot;
        snapshot = app.invoke("get_snapshot")["value"];
        // The is_object check comes first because a failed command leaves no value to index.
        // Absent members read as null, which is neither "ready" nor non-empty, so an incomplete
        // snapshot just means another attempt.
        return snapshot.is_object() && snapshot["status"]["network"]["state"] == "ready" &&
               !snapshot["agents"].empty();
      },
      limit);
  return readiness;
}

Json recorded_events(Quorvel& app, const std::string& name) {
  // Dumping the name as JSON quotes it for the script. The list is filled by test_listener as
  // {name, payload} pairs; before the first event it does not exist, and the result is an empty
  // array.
  return app.eval("return (window.__events || []).filter(e => e[0] === " + Json(name).dump() +
                  ").map(e => e[1]);");
}

// The element argument is a JavaScript expression, not a selector. Scrolling it into view comes
// before measuring, since the rectangle is relative to the viewport and would otherwise lie
// outside the window.
std::optional<std::array<int, 4>> screen_box(Quorvel& app, const std::string& element) {
  const auto box = app.eval("const element = " + element +
                            ";\n"
                            "if (!element) return null;\n"
                            "element.scrollIntoView({block: 'nearest'});\n"
                            "const r = element.getBoundingClientRect();\n"
                            "return [r.left, r.top, r.width, r.height];");
  const auto window = app.window();
  if (!box.is_array() || box.size() != 4 || !window.is_object()) return std::nullopt;
  // Page lengths are multiplied by the scale, but the window's position is added as it is. With
  // scale 2, window x 100 and left 10.5, the screen x is 100 + 21 = 121.
  const double scale = window.value("scale", 1.0);
  const auto at = [&](std::size_t i) { return box[i].get<double>() * scale; };
  // An element that is hidden or collapsed has a box under one pixel and counts as absent, so
  // click reports it instead of hitting whatever lies there.
  if (at(2) < 1 || at(3) < 1) return std::nullopt;
  return std::array<int, 4>{window["x"].get<int>() + static_cast<int>(std::lround(at(0))),
                            window["y"].get<int>() + static_cast<int>(std::lround(at(1))),
                            static_cast<int>(std::lround(at(2))),
                            static_cast<int>(std::lround(at(3)))};
}

bool click(Quorvel& app, const XServer& x, const std::string& element) {
  const auto box = screen_box(app, element);
  if (!box) {
    ADD_FAILURE() << "nothing to click: " << element;
    return false;
  }
  const auto [left, top, width, height] = *box;
  // The pointer goes to the middle of the box: left 100 and width 41 give x 120. Whatever is
  // topmost at that point receives the click, as with a real mouse.
  Process xdotool({"xdotool", "mousemove", std::to_string(left + width / 2),
                   std::to_string(top + height / 2), "click", "1"},
                  environment_with({{"DISPLAY", x.display()}}));
  return xdotool.wait_for(20s) == 0;
}

bool type_text(const XServer& x, const std::string& text) {
  // The keys go to whatever holds the focus on this display, so the field must be focused first,
  // for example with click. The 20 ms delay per key counts against the 30 s limit below.
  Process xdotool({"xdotool", "type", "--delay", "20", text},
                  environment_with({{"DISPLAY", x.display()}}));
  return xdotool.wait_for(30s) == 0;
}

namespace {

// A digest of the pixels in `area` of a PNG (ImageMagick's signature).
std::string area_signature(const std::filesystem::path& png, std::array<int, 4> area) {
  const auto out = png.parent_path() / (png.stem().string() + ".signature");
  // ImageMagick's geometry puts the size before the offset, unlike the array: {10, 20, 300, 200}
  // becomes "300x200+10+20".
  const auto crop = std::to_string(area[2]) + "x" + std::to_string(area[3]) + "+" +
                    std::to_string(area[0]) + "+" + std::to_string(area[1]);
  Process convert({"convert", png.string(), "-crop", crop, "+repage", "-format", "%#", "info:"},
                  environment_with({}), -1, out);
  // A timeout yields nullopt, which also differs from 0. The empty result is what
  // settled_screenshot takes as "not settled yet".
  if (convert.wait_for(30s) != 0) return {};
  return read_file(out);
}

}  // namespace

bool settled_screenshot(Quorvel& app, const XServer& x, const std::filesystem::path& path,
                        std::optional<std::array<int, 4>> part) {
  // A frame callback runs before its frame is painted, so waiting for a second one lets changes
  // already made to the page get through one frame before the first shot.
  app.eval(
      "await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));");
  const auto window = app.window();
  if (!window.is_object()) return false;
  const std::array<int, 4> area{window["x"].get<int>(), window["y"].get<int>(),
                                window["width"].get<int>(), window["height"].get<int>()};
  std::string previous;
  return eventually(
      [&] {
        if (!x.screenshot(path)) return false;
        const auto signature = area_signature(path, part.value_or(area));
        // Two successive shots must match, and since previous starts empty the first can never
        // settle. The brightness floor rejects a window that is steady only because it is still
        // black.
        const bool settled = !signature.empty() && signature == previous &&
                             mean_brightness(path, part.value_or(area)) > 0.05;
        previous = signature;
        if (!settled) std::this_thread::sleep_for(300ms);
        return settled;
      },
      60s);
}

std::optional<std::string> decode_qr(const std::filesystem::path& png, std::array<int, 4> area,
                                     QrReader reader) {
  const auto cropped = png.parent_path() / (png.stem().string() + ".qr.png");
  const auto crop = std::to_string(area[2]) + "x" + std::to_string(area[3]) + "+" +
                    std::to_string(area[0]) + "+" + std::to_string(area[1]);
  Process convert({"convert", png.string(), "-crop", crop, "+repage", cropped.string()},
                  environment_with({}));
  if (convert.wait_for(30s) != 0) return std::nullopt;
  // The symbol's bytes as they are (-Sbinary): without it zbar guesses a character set and
  // converts UTF-8 text. Its complaints about a missing system bus go nowhere.
  const auto bytes = png.parent_path() / (png.stem().string() + ".qr");
  // In the shell form "zbarimg" fills $0 and the path arrives as $1, so spaces in it need no
  // escaping. Because of exec, the process killed after a timeout is the reader itself and not
  // just its shell.
  const std::vector<std::string> command =
      reader == QrReader::jsqr
          ? std::vector<std::string>{QUORVEL_NODE_BINARY, QUORVEL_QR_READER, cropped.string()}
          : std::vector<std::string>{"sh", "-c",
                                     "exec zbarimg --raw -q -Sbinary --nodbus \"$1\" 2>/dev/null",
                                     "zbarimg", cropped.string()};
  Process decoder(command, environment_with({}), -1, bytes);
  if (decoder.wait_for(30s) != 0) return std::nullopt;
  auto text = read_file(bytes);
  if (text.empty()) return std::nullopt;
  return text;
}

std::vector<pid_t> web_processes(pid_t pid) {
  // Every process's parent and name, from /proc/N/stat ("N (name) state parent ...").
  std::map<pid_t, std::pair<pid_t, std::string>> processes;
  if (DIR* proc = ::opendir("/proc")) {
    while (auto* entry = ::readdir(proc)) {
      const pid_t id = static_cast<pid_t>(std::atoi(entry->d_name));
      // Names that are not numbers, such as "self", become 0 here and are skipped.
      if (id <= 0) continue;
      const auto stat = read_file("/proc/" + std::to_string(id) + "/stat");
      // A process name may itself contain spaces and parentheses, so it runs from the first "(" to
      // the last ")". In "12 (a) b) S 7" the name is "a) b", and parsing resumes at the state.
      const auto open = stat.find('('), close = stat.rfind(')');
      if (open == std::string::npos || close == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 2));
      char state;
      pid_t parent = 0;
      rest >> state >> parent;
      processes[id] = {parent, stat.substr(open + 1, close - open - 1)};
    }
    ::closedir(proc);
  }
  // Climbs from parent to parent until it meets pid, which does not count as its own descendant.
  // The table is read while processes come and go, so a missing parent ends the climb and the
  // depth limit stops a loop.
  const auto descends = [&](pid_t id) {
    for (int depth = 0; id > 1 && depth < 64; ++depth) {
      const auto found = processes.find(id);
      if (found == processes.end()) return false;
      id = found->second.first;
      if (id == pid) return true;
    }
    return false;
  };
  std::vector<pid_t> found;
  for (const auto& [id, process] : processes) {
    // The kernel keeps 15 bytes of the name.
    if (process.second == "WebKitWebProces" && descends(id)) found.push_back(id);
  }
  return found;
}

std::size_t listening_tcp_sockets(pid_t pid) {
  // The full qualification matters: the bare name would call this function again without end.
  return quorvel::sys::testing::listening_tcp_sockets(pid);
}

bool store_secret(const SessionBus& bus, const std::string& service, const std::string& account,
                  const std::string& secret) {
  // The secret reaches the tool on standard input, which keeps it off the command line. The folder
  // is declared before the process so that it outlives it.
  const auto folder = quorvel::sys::testing::TempFolder();
  const auto input = folder.path() / "secret";
  quorvel::sys::testing::write_file(input, secret);
  // libsecret looks items up under its schema's name as well.
  Process store({"sh", "-c",
                 "exec secret-tool store --label=test xdg:schema "
                 "dev.agent-tessel.desktop.GenericPassword service \"$1\" account \"$2\" < \"$3\"",
                 "store", service, account, input.string()},
                environment_with({{"DBUS_SESSION_BUS_ADDRESS", bus.address()}}));
  return store.wait_for(30s) == 0;
}

std::optional<std::string> lookup_secret(const SessionBus& bus, const std::string& service,
                                         const std::string& account) {
  const auto folder = quorvel::sys::testing::TempFolder();
  const auto output = folder.path() / "secret";
  // Its standard output is no terminal, so nothing is added after the secret.
  Process lookup({"secret-tool", "lookup", "service", service, "account", account},
                 environment_with({{"DBUS_SESSION_BUS_ADDRESS", bus.address()}}), -1, output);
  // No matching item, a failed lookup and a timeout all give nullopt.
  if (lookup.wait_for(30s) != 0) return std::nullopt;
  return quorvel::sys::testing::read_file(output);
}

std::optional<std::string> outward_ipv4() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in probe{};
  probe.sin_family = AF_INET;
  probe.sin_port = htons(80);
  ::inet_pton(AF_INET, "1.1.1.1", &probe.sin_addr);
  std::optional<std::string> found;
  sockaddr_in local{};
  socklen_t length = sizeof local;
  // Connecting a datagram socket sends nothing; the kernel only picks a route and with it the
  // local address, which getsockname then reads. Without a route the connect fails and the result
  // stays empty.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&probe), sizeof probe) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
    char text[INET_ADDRSTRLEN];
    // The address is in network byte order, so it is swapped before the shift leaves its first
    // octet. A loopback address, first octet 127, is not reachable from outside and is rejected.
    if (::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) &&
        (ntohl(local.sin_addr.s_addr) >> 24) != 127) {
      found = text;
    }
  }
  ::close(fd);
  return found;
}

}  // namespace agent_tessel_desktop_lib::testing
