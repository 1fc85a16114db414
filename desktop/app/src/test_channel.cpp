/*
 * Lets tests drive the application over a Unix socket, with one JSON object per line in each
 * direction. open_from_environment starts listening, on_incoming makes a Connection for a client,
 * and read_next and on_line fetch a line that handle carries out. The answer callback writes the
 * reply and only then asks for the next line, so the requests of one connection run in order. The
 * connections share the channel's State, which must outlive them. Apart from the socket, test
 * services and test commands are added to the application here.
 */
#include "agent_tessel_desktop_lib/test_channel.hpp"

#include <cstdlib>
#include <optional>
#include <string_view>
#include <utility>

#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>

#include "agent_tessel_desktop_lib/app.hpp"
#include "agent_tessel_desktop_lib/config.hpp"
#include "agent_tessel_desktop_lib/page_policy.hpp"
#include "agent_tessel_desktop_lib/panel.hpp"
#include "agent_tessel_desktop_lib/runtime/app_state.hpp"
#include "quorvel/log/log.hpp"
#include "quorvel/shell/ui_thread.hpp"

namespace agent_tessel_desktop_lib {

using quorvel::json::Json;

// Holds app and gate as borrowed pointers and one owned reference to the service. It stays at one
// heap address, so the pointer given to the "incoming" signal remains good when the unique_ptr
// moves into the channel.
struct TestChannel::State {
  App* app = nullptr;
  ExitGateState* gate = nullptr;
  GSocketService* service = nullptr;
};

namespace {

// Owns a reference to socket and one to input, while channel is borrowed. It is created in
// on_incoming and deleted in close_connection.
struct Connection {
  TestChannel::State* channel;
  GSocketConnection* socket;
  GDataInputStream* input;
};

// Called when a read brings no line. No answer is outstanding then, because the next read starts
// only after the previous answer, so nothing else still uses the pointer.
void close_connection(Connection* connection) {
  g_io_stream_close(G_IO_STREAM(connection->socket), nullptr, nullptr);
  g_object_unref(connection->input);
  g_object_unref(connection->socket);
  delete connection;
}

// JSON escapes line breaks inside strings, so the newline added here marks the end of the reply.
// The write blocks until it is done, and its errors are not reported.
void write_line(Connection* connection, const Json& answer) {
  const auto text = quorvel::json::dump_compact(answer) + "\n";
  GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(connection->socket));
  g_output_stream_write_all(out, text.data(), text.size(), nullptr, nullptr, nullptr);
}

// A reply has either the key "ok" or the key "error", so a null result still reads as success:
// {"ok":null}.
Json ok(Json value) {
  Json answer = Json::object();
  answer["ok"] = std::move(value);
  return answer;
}
Json error(std::string text) {
  Json answer = Json::object();
  answer["error"] = std::move(text);
  return answer;
}

// The level words the tests send (spdlog's names, "warn" too).
std::optional<quorvel::log::Level> level_named(std::string_view name) {
  using quorvel::log::Level;
  static constexpr std::pair<std::string_view, Level> names[] = {
      {"trace", Level::trace}, {"debug", Level::debug},  {"info", Level::info},
      {"warn", Level::warn},   {"warning", Level::warn}, {"error", Level::error},
  };
  // The comparison is exact: "warn" and "warning" give the same level, "WARN" gives none.
  for (const auto& [word, level] : names) {
    if (word == name) return level;
  }
  return std::nullopt;
}

// Declared ahead because handling a line ends in reading the next one, and reading leads back to
// on_line.
void read_next(Connection* connection);

// What the window op answers: the panel's state in physical pixels.
Json window_state(quorvel::shell::WebWindow& panel) {
  const auto geometry = panel.physical_geometry();
  Json state = Json::object();
  state["visible"] = panel.visible();
  state["focused"] = panel.focused();
  state["x"] = geometry.x;
  state["y"] = geometry.y;
  state["width"] = geometry.width;
  state["height"] = geometry.height;
  state["scale"] = panel.scale();
  state["loads"] = panel.load_count();
  state["refused"] = panel.refused_navigations();
  state["uri"] = panel.page_uri();
  return state;
}

// What the page's scheme answers for `path`, or null.
Json served_page(const std::string& path) {
  // Goes through serve_page, so HTML files carry their Content-Security-Policy header here too.
  const auto page = serve_page(embed::panel_files(), path);
  if (!page) return nullptr;
  Json served = Json::object();
  served["contentType"] = page->content_type;
  served["headers"] = Json::object();
  for (const auto& [name, value] : page->headers) served["headers"][name] = value;
  served["body"] = page->bytes;
  return served;
}

// The running endpoint's relay URLs, or null. The network slot is an asynchronous lock: it
// is read in a task of the state's own, and the answer goes back on this thread.
void answer_relays(runtime::AppState& state, std::move_only_function<void(Json)> answer) {
  // The lambda captures nothing and takes what it needs as parameters: those are kept in the
  // coroutine's frame, while captures would be gone with the temporary lambda at the first
  // suspension.
  state.own_task(
      [](runtime::AppState& state,
         std::move_only_function<void(Json)> answer) -> quorvel::rt::Task<> {
        // Stays null when no network runs; a running one without relays answers an empty array.
        Json urls = nullptr;
        {
          // The inner block releases the lock before the answer is posted.
          auto slot = co_await state.network.lock.lock();
          if (slot && state.network.value) {
            urls = Json::array();
            for (const auto& url : state.network.value->endpoint.relay_map().urls()) {
              urls.push_back(url);
            }
          }
        }
        quorvel::shell::post_to_ui(
            [answer = std::move(answer), urls = std::move(urls)]() mutable { answer(ok(urls)); });
      }(state, std::move(answer)),
      "test relays");
}

// Answers one request; `answer` may be called later (page calls finish asynchronously).
void handle(Connection* connection, const Json& request,
            std::move_only_function<void(Json)> answer) {
  // Each path has to call answer once. Without a call the connection is not read again, and a
  // second call would start a read while another is pending, which GIO refuses.
  auto& app = *connection->channel->app;
  auto* panel = app.window(config::main_window);
  const std::string op = request.value("op", "");
  // Checked before the op is looked at, so even "log" or "relays" gets this error when the window
  // is missing.
  if (!panel) return answer(error("no panel window"));
  if (op == "eval") {
    return panel->evaluate(request.value("script", ""),
                           [answer = std::move(answer)](auto result) mutable {
                             if (!result) return answer(error(result.error()));
                             // A result that parse_strict rejects is answered as null; the error
                             // reply is for an evaluation that failed.
                             auto value = quorvel::json::parse_strict(*result);
                             answer(ok(value ? *value : Json(nullptr)));
                           });
  }
  if (op == "window") return answer(ok(window_state(*panel)));
  if (op == "emit") {
    // A request without a payload emits null.
    const auto payload = request.contains("payload") ? request["payload"] : Json(nullptr);
    return panel->emit(request.value("name", ""), quorvel::json::dump_compact(payload),
                       [answer = std::move(answer)](auto done) mutable {
                         answer(done ? ok(nullptr) : error(done.error()));
                       });
  }
  if (op == "serve") return answer(ok(served_page(request.value("path", ""))));
  if (op == "show") {
    show_panel(app, std::nullopt);
    return answer(ok(nullptr));
  }
  if (op == "hide") {
    panel->hide();
    return answer(ok(nullptr));
  }
  if (op == "tray") {
    // Null means that no tray item was kept, as when tray::install found no session bus.
    if (!app.tray()) return answer(ok(nullptr));
    // Indexed by the number of the enumerator, so the words must stay in the order of
    // Registration, and a new enumerator needs a word here.
    constexpr const char* names[] = {"waiting_for_watcher", "registered", "refused"};
    return answer(ok(names[static_cast<int>(app.tray()->registration())]));
  }
  if (op == "terminate_page") {
    panel->terminate_page();
    return answer(ok(nullptr));
  }
  if (op == "exit") {
    // The reply says that the exit was requested, not that it was granted.
    app.request_exit(request.value("code", 0));
    return answer(ok(nullptr));
  }
  if (op == "allow_exit") {
    // From now on the exit gate set in run grants requests without starting a shutdown. It counts
    // them before this check, so "exit_requests" goes on growing.
    connection->channel->gate->allowed = true;
    return answer(ok(nullptr));
  }
  if (op == "log") {
    const auto level = level_named(request.value("level", "info"));
    if (!level) return answer(error("unknown level"));
    // The text is passed as an argument and not as the format, so braces in it are written as they
    // are.
    quorvel::log::logger(request.value("target", ""))
        .write(*level, "{}", request.value("text", ""));
    return answer(ok(nullptr));
  }
  if (op == "exit_requests") return answer(ok(connection->channel->gate->requests.load()));
  if (op == "relays") {
    auto* state = app.state();
    if (!state) return answer(error("no shell state"));
    return answer_relays(*state, std::move(answer));
  }
  // The branches that move answer away all return, so it can still be called here.
  answer(error("unknown op " + op));
}

void on_line(GObject* source, GAsyncResult* result, gpointer data) {
  auto* connection = static_cast<Connection*>(data);
  gsize length = 0;
  char* line = g_data_input_stream_read_line_finish_utf8(G_DATA_INPUT_STREAM(source), result,
                                                         &length, nullptr);
  // No line means the end of the stream, a read error or text that is not valid UTF-8; all three
  // end the connection.
  if (!line) return close_connection(connection);
  auto request = quorvel::json::parse_strict(line);
  g_free(line);
  // A line that is not a JSON object costs only an error reply; the connection stays open for the
  // next one.
  if (!request || !request->is_object()) {
    write_line(connection, error("unreadable request"));
    return read_next(connection);
  }
  // One request at a time per connection: the next line is read once this one answered.
  handle(connection, *request, [connection](Json answer) {
    write_line(connection, answer);
    read_next(connection);
  });
}

void read_next(Connection* connection) {
  g_data_input_stream_read_line_async(connection->input, G_PRIORITY_DEFAULT, nullptr, on_line,
                                      connection);
}

gboolean on_incoming(GSocketService*, GSocketConnection* socket, GObject*, gpointer data) {
  // The signal only lends the socket, so a reference of its own keeps it open after the handler
  // returns.
  auto* connection = new Connection{static_cast<TestChannel::State*>(data),
                                    G_SOCKET_CONNECTION(g_object_ref(socket)), nullptr};
  connection->input =
      g_data_input_stream_new(g_io_stream_get_input_stream(G_IO_STREAM(connection->socket)));
  read_next(connection);
  // TRUE stops the signal from reaching further handlers.
  return TRUE;
}

}  // namespace

TestChannel::TestChannel(std::unique_ptr<State> state) : state_(std::move(state)) {}

TestChannel::~TestChannel() {
  // Stopping ends the accepting but leaves the listening socket open, so the listener is closed
  // separately before the last reference goes.
  g_socket_service_stop(state_->service);
  g_socket_listener_close(G_SOCKET_LISTENER(state_->service));
  g_object_unref(state_->service);
}

// Gives null when the variable is unset or empty, and also when the address cannot be bound, for
// example because a file already exists at that path. The application then runs without a channel.
// app and gate are kept as pointers and must outlive it.
std::unique_ptr<TestChannel> TestChannel::open_from_environment(App& app, ExitGateState& gate) {
  const char* path = std::getenv("QUORVEL_TEST_CONTROL");
  if (!path || !*path) return nullptr;
  auto state = std::make_unique<State>();
  state->app = &app;
  state->gate = &gate;
  state->service = g_socket_service_new();
  GSocketAddress* address = g_unix_socket_address_new(path);
  GError* failure = nullptr;
  const bool listening = g_socket_listener_add_address(
      G_SOCKET_LISTENER(state->service), address, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_DEFAULT,
      nullptr, nullptr, &failure);
  g_object_unref(address);
  if (!listening) {
    g_error_free(failure);
    g_object_unref(state->service);
    return nullptr;
  }
  // `state` is owned by the channel, which stops the service before it goes.
  g_signal_connect(state->service, "incoming", G_CALLBACK(on_incoming), state.get());
  g_socket_service_start(state->service);
  return std::unique_ptr<TestChannel>(new TestChannel(std::move(state)));
}

void apply_test_services(runtime::ShellServices& services) {
  const char* opener = std::getenv("QUORVEL_TEST_FOLDER_OPENER");
  // An empty variable counts as unset and leaves the opener unchanged.
  if (opener && *opener) services.folder_opener = opener;
}

void register_test_commands(bridge::Dispatcher& dispatcher) {
  using bridge::ArgResult;
  using bridge::Args;
  using bridge::Caller;
  using bridge::CommandResult;
  const auto value = [](const Args& args) -> ArgResult<Json> {
    const auto& raw = args.raw();
    // Only a missing "value" is an error; an explicit null is passed on and echoed.
    if (!raw.contains("value")) return std::unexpected(bridge::missing_argument("value"));
    return raw["value"];
  };
  dispatcher.add_task<Json>(
      "test_echo", value,
      [](Caller, Json value) -> quorvel::rt::Task<CommandResult> { co_return value; });
  // Unlike "test_echo" this runs without a coroutine, and it adds the caller's window to the
  // answer.
  dispatcher.add_sync<Json>("test_sync_echo", value,
                            [](const Caller& caller, Json value) -> CommandResult {
                              Json answer = Json::object();
                              answer["value"] = std::move(value);
                              answer["window"] = caller.window;
                              return answer;
                            });
  struct Failure {
    std::string code, message;
  };
  // Fails on purpose with the code and message it is given. If one of them cannot be read, the
  // parser's error comes back instead and no task is made.
  dispatcher.add_task<Failure>(
      "test_fail",
      [](const Args& args) -> ArgResult<Failure> {
        auto code = args.string("code");
        if (!code) return std::unexpected(code.error());
        auto message = args.string("message");
        if (!message) return std::unexpected(message.error());
        return Failure{*code, *message};
      },
      [](Caller, Failure failure) -> quorvel::rt::Task<CommandResult> {
        co_return agentd::types::fail(failure.code, failure.message);
      });
}

}  // namespace agent_tessel_desktop_lib
