#pragma once
// Driving the application under test as its user and its devices do, and reading what it
// shows: the bridge's reply texts, the events the page received, clicks on the page's own
// controls, the QR code on the screen, the application's listening sockets and the
// session keyring's items.

#include <sys/types.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/gui_session.hpp"

namespace agent_tessel_desktop_lib::testing {

// A bridge command from the page: the reply text exactly as the page receives it.
std::string invoke_text(Quorvel& app, const std::string& command,
                        const Json& args = Json::object());

// Waits up to `limit` until the host's network is ready and the start-up's agent discovery
// is done, so that its late event moves nothing afterwards. `last_snapshot` is what
// get_snapshot answered last, for a failure's message.
struct HostReadiness {
  bool ready;
  Json last_snapshot;
};
HostReadiness wait_for_ready_host(Quorvel& app, std::chrono::milliseconds limit);

// Records every shell event in window.__events and still hands it to the page's own
// listeners (the page keeps working). Idempotent.
inline constexpr const char* recording_listener = R"(
  if (!window.__recording) {
    window.__recording = true;
    let pageEmit = window.__quorvelEmit;
    Object.defineProperty(window, '__quorvelEmit', {
      configurable: true,
      get() {
        return (name, payload) => {
          (window.__events ||= []).push([name, payload]);
          return typeof pageEmit === 'function' ? pageEmit(name, payload) : undefined;
        };
      },
      set(emit) { pageEmit = emit; },
    });
  }
)";

// The payloads of the recorded events named `name`, in arrival order.
Json recorded_events(Quorvel& app, const std::string& name);

// Clicks the middle of the element that the script expression `element` yields in the
// page (xdotool on the X server, the pointer left there). False when the element is
// missing or not drawn.
bool click(Quorvel& app, const XServer& x, const std::string& element);
// Types `text` (ASCII) on the X server's keyboard into whatever holds the focus.
bool type_text(const XServer& x, const std::string& text);

// The element's box on the screen in physical pixels: x, y, width, height.
std::optional<std::array<int, 4>> screen_box(Quorvel& app, const std::string& element);

// A screenshot (into `path`) once the panel window shows what the page holds: after the
// page's next two frames, screenshots follow until the window's area is drawn (not black)
// and two in a row agree there, or in `part` of the screen when given (to leave a ticking
// clock out). WebKit draws well after the page changed on a loaded machine. False when the
// window never settled.
bool settled_screenshot(Quorvel& app, const XServer& x, const std::filesystem::path& path,
                        std::optional<std::array<int, 4>> part = std::nullopt);

// The bytes of the QR code inside `area` of a PNG as `reader` reads them, or nullopt when
// none decodes.
enum class QrReader { zbarimg, jsqr };
std::optional<std::string> decode_qr(const std::filesystem::path& png, std::array<int, 4> area,
                                     QrReader reader = QrReader::zbarimg);

// The page's web processes (WebKitWebProcess) among the descendants of the process `pid`.
std::vector<pid_t> web_processes(pid_t pid);

// Listening TCP sockets of the process `pid` (its socket descriptors matched against the
// kernel's tables of listening sockets).
std::size_t listening_tcp_sockets(pid_t pid);

// Stores a generic password under `service` and `account` in the keyring on `bus`, as
// another program would have written it (secret-tool, the application's schema).
bool store_secret(const SessionBus& bus, const std::string& service, const std::string& account,
                  const std::string& secret);
// The secret stored under `service` and `account` in the keyring on `bus`, byte for byte as
// another program reads it (secret-tool); nullopt when there is no such item.
std::optional<std::string> lookup_secret(const SessionBus& bus, const std::string& service,
                                         const std::string& account);

// The local IPv4 address that a UDP socket connected (nothing sent) to 1.1.1.1:80 gets,
// which the pairing listener advertises; nullopt without a route there.
std::optional<std::string> outward_ipv4();

}  // namespace agent_tessel_desktop_lib::testing
