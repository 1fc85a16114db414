#pragma once
// One borderless window holding a web view that shows pages of the application's own
// scheme. Only what the panel needs: show, hide, place, ask, talk to the page.
// Created, used and destroyed on the user-interface thread.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::shell {

// The answer the scheme gives for one path; nothing answers "not found".
struct PageResponse {
  std::string bytes;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
};
using PageServer = std::function<std::optional<PageResponse>(std::string_view path)>;

struct WindowSettings {
  std::string title;
  int width = 0;           // logical pixels
  int height = 0;          // logical pixels
  std::string scheme;      // "quorvel": registered secure and CORS-enabled
  std::string start_page;  // "quorvel://app/index.html"
  // How long an event may wait for the page's answer; past it the event fails and the page
  // is loaded afresh.
  std::chrono::milliseconds event_answer_limit{5000};
};

// A page's message: its text, the address of the page that posted it, and the reply,
// to be called once on the user-interface thread.
using MessageReply = std::move_only_function<void(std::string)>;
using MessageHandler =
    std::function<void(std::string text, std::string page_uri, MessageReply reply)>;

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};

// One monitor as GDK reports it: logical geometry and work area, and the scale factor.
struct Monitor {
  Rect geometry;
  Rect workarea;
  int scale = 1;
  bool primary = false;
};

// What became of the page.
enum class PageEvent {
  loaded,         // a load finished (a reload counts again)
  process_ended,  // its web process ended; after a crash the window loads the page again
  unresponsive,   // its web process stopped responding or left an event unanswered: the
                  // window ends it and loads the page again
};
// `reason` of process_ended: "crashed", "exceeded its memory limit" or "ended by the shell"
// (terminate_page, and the end of an unresponsive page; not loaded again by itself); of
// unresponsive: what showed it. On the user-interface thread.
using PageWatcher = std::function<void(PageEvent event, std::string_view reason)>;

class WebWindow {
 public:
  // Registers the scheme with `server`, builds the window hidden and centred, and starts
  // loading the start page. `on_message` gets every text posted to `message_handler`.
  WebWindow(WindowSettings settings, PageServer server, std::string message_handler,
            MessageHandler on_message);
  ~WebWindow();
  WebWindow(const WebWindow&) = delete;
  WebWindow& operator=(const WebWindow&) = delete;

  // The window's close request; by default it hides the window. Returning does not close.
  void on_close_request(std::function<void()> handler);
  // Told of every load and of the end of the page's web process.
  void watch_page(PageWatcher watcher);

  void show();
  void hide();
  void focus();
  bool visible() const;
  bool focused() const;
  // Physical pixels (logical × the window's scale factor).
  Rect physical_geometry() const;
  int scale() const;
  void resize_physical(std::uint32_t width, std::uint32_t height);
  void move_physical(std::int32_t x, std::int32_t y);

  // The monitors; the one the window is on, and the primary one, as indices into them.
  std::vector<Monitor> monitors() const;
  std::optional<std::size_t> window_monitor() const;

  // Calls window.__quorvelEmit(name, payload) in the page with real arguments; `payload`
  // is a JSON text. `done` gets the page's failure (no page loaded, no listener, an
  // exception, the web process ended, no answer within the settings' event_answer_limit)
  // or success, once, on the user-interface thread.
  using Done = std::move_only_function<void(std::expected<void, std::string>)>;
  void emit(std::string name, std::string payload_json, Done done);

  // Runs `body` as the body of an async function in the page and answers its result as
  // JSON text ("null" for undefined), or the failure's text. For the tests' channel.
  using Evaluated = std::move_only_function<void(std::expected<std::string, std::string>)>;
  void evaluate(std::string body, Evaluated done);

  // The address of the page shown now.
  std::string page_uri() const;
  // Whether a page is there to take events: its load finished and its web process has
  // not ended since.
  bool loaded() const;
  // Ends the page's web process, as a crash would, without loading the page again.
  void terminate_page();
  // How many times a page finished loading (a reload counts again).
  int load_count() const;
  // How many navigations and new windows outside the scheme were refused.
  int refused_navigations() const;

  struct State;  // defined by the implementation only

 private:
  std::unique_ptr<State> state_;
};

}  // namespace quorvel::shell
