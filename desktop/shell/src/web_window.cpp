/*
 * Shows the application's own pages in a borderless GTK window around a WebKit view. Requests of
 * the custom scheme go to the page server, navigations elsewhere are refused, and page messages
 * reach a handler that may reply later. Events travel the other way as calls into the page, each
 * against a time limit; a page that leaves one unanswered or stays unresponsive is ended and
 * loaded again. The toolkit's callbacks share one State by raw pointer, so the destructor
 * disconnects the view and removes the timers first. Sizes and places come in physical pixels, and
 * X11 supplies the exactness GTK's logical ones lack.
 */
#include "quorvel/shell/web_window.hpp"

#include <cmath>

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace quorvel::shell {

namespace {

// Takes ownership of a GLib-allocated string and frees it; null becomes an empty string.
std::string take_string(char* text) {
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

// A script message's reply object, answered once; dropping it unanswered answers with an
// empty text so the page's promise never hangs.
class PendingReply {
 public:
  // Both references are taken here because the reply may be given long after the signal handler
  // has returned.
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply() {
    // Before the context is released, since the answer's value is created in it.
    if (reply_) answer("");
    g_object_unref(context_);
  }
  void answer(const std::string& text) {
    if (!reply_) return;
    JSCValue* value = jsc_value_new_string(context_, text.c_str());
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(reply_);
    // Null marks the reply as spent: a second answer, and the destructor, then do nothing.
    reply_ = nullptr;
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

// One event's answer: the first of the page's completion and the answer limit decides.
struct PendingEmit {
  // Shared by the page call's completion and the timer's data; State's list holds it only weakly,
  // so an answered event is freed without being taken off the list.
  WebWindow::Done done;
  guint timer = 0;
  void finish(std::expected<void, std::string> result) {
    if (timer != 0) g_source_remove(std::exchange(timer, 0));
    // The callback is moved out before it runs, so whichever side comes second finds it empty and
    // `done` runs once.
    if (done) std::exchange(done, nullptr)(std::move(result));
  }
};

}  // namespace

// Its address is the user data of the toolkit's callbacks, so it stays behind one pointer and must
// not move while they are connected.
struct WebWindow::State {
  WindowSettings settings;
  PageServer server;
  std::string own_prefix;  // "quorvel://app/"
  MessageHandler on_message;
  std::function<void()> on_close;
  PageWatcher page_watcher;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* context = nullptr;  // owned; outlives the view
  // True from a finished load until the web process ends or the page is given up as unresponsive;
  // emit refuses events while it is false.
  bool loaded = false;
  int load_count = 0;
  // Counts the page's fresh starts (loads and reloads asked for), so that many events left
  // unanswered by one hung page reload it once.
  int page_generation = 0;
  // The events waiting for the page's answer, whose timers must not outlive the state.
  std::vector<std::weak_ptr<PendingEmit>> pending_emits;
  // The grace after WebKit called the web process unresponsive; 0 when none runs.
  guint unresponsive_timer = 0;
  int refused = 0;
  // The place last asked for, in physical pixels, applied to the X window itself.
  std::optional<std::pair<int, int>> physical_position;

  // At least 1, because resize_physical and move_physical divide by it.
  int scale() const { return std::max(1, gtk_widget_get_scale_factor(window)); }
};

namespace {

// Answers one request of the custom scheme. An address outside own_prefix is not found without the
// server being asked, the same answer as for a path the server does not know.
void serve(WebKitURISchemeRequest* request, gpointer data) {
  auto* state = static_cast<WebWindow::State*>(data);
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  std::optional<PageResponse> page;
  if (uri.starts_with(state->own_prefix)) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    page = state->server(path && *path ? path : "/");
  }
  if (!page) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const auto size = static_cast<gint64>(page->bytes.size());
  // g_bytes_new copies the bytes, so the stream does not depend on `page`, which ends with this
  // function.
  GBytes* bytes = g_bytes_new(page->bytes.data(), page->bytes.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, page->content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : page->headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Counts and refuses every new window, and every navigation whose address does not start with
// own_prefix. TRUE tells WebKit the decision is made here; FALSE leaves it to WebKit's default, as
// for allowed navigations and for response decisions.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                       WebKitPolicyDecisionType type, gpointer data) {
  auto* state = static_cast<WebWindow::State*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    ++state->refused;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (!uri || !std::string_view(uri).starts_with(state->own_prefix)) {
      ++state->refused;
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
  auto* state = static_cast<WebWindow::State*>(data);
  // A message that is not a string reaches the handler as an empty text rather than being dropped.
  std::string text = jsc_value_is_string(value) ? take_string(jsc_value_to_string(value)) : "";
  const char* uri = webkit_web_view_get_uri(state->view);
  // Held by the reply callback alone once this returns: a handler that drops the callback without
  // calling it destroys the PendingReply, which then answers with an empty text.
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
  state->on_message(std::move(text), uri ? uri : "",
                    [pending](std::string answer) { pending->answer(answer); });
  // TRUE tells WebKit that the reply is taken care of, even when it comes later.
  return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* state = static_cast<WebWindow::State*>(data);
  // A new load makes the events sent to the previous page stale: their timers still fail them but
  // no longer match the generation, so they do not reload the new page.
  if (event == WEBKIT_LOAD_STARTED) ++state->page_generation;
  if (event == WEBKIT_LOAD_FINISHED) {
    state->loaded = true;
    ++state->load_count;
    if (state->page_watcher) state->page_watcher(PageEvent::loaded, {});
  }
}

// Nothing brings a page back by itself once its process is gone: the panel would stay
// blank for the rest of the run.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
  auto* state = static_cast<WebWindow::State*>(data);
  // Cleared before the watcher is told, so an emit made from the watcher fails at once instead of
  // going to a page that is gone.
  state->loaded = false;
  const bool asked = reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API;
  const char* why = asked ? "ended by the shell"
                    : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
                        ? "exceeded its memory limit"
                        : "crashed";
  if (state->page_watcher) state->page_watcher(PageEvent::process_ended, why);
  // An end asked for through the API is not followed by a load here: terminate_page wants none,
  // and reload_unresponsive starts its own.
  if (!asked) webkit_web_view_load_uri(view, state->settings.start_page.c_str());
}

// A page whose web process is alive but answers nothing (stopped, or a script that never
// returns) would hold every event, the exit's confirmation among them, for as long as it
// hangs: it is ended and loaded afresh.
void reload_unresponsive(WebWindow::State& state, std::string_view why) {
  // Advanced before any callback runs, so an event timer armed for the old page cannot match and
  // reload a second time.
  ++state.page_generation;
  state.loaded = false;
  // Their calls would fail with WebKit's own words once the process is gone.
  for (const auto& weak : std::exchange(state.pending_emits, {})) {
    if (auto pending = weak.lock()) {
      pending->finish(std::unexpected(std::string("the page did not answer and is loaded afresh")));
    }
  }
  if (state.page_watcher) state.page_watcher(PageEvent::unresponsive, why);
  // The old process has to go before the load, since a hung one could not carry it out. Its end is
  // reported to the watcher as "ended by the shell", which starts no load of its own.
  webkit_web_view_terminate_web_process(state.view);
  webkit_web_view_load_uri(state.view, state.settings.start_page.c_str());
}

// WebKit calls a web process unresponsive after a few seconds without an answer, which a
// busy machine can cause during a load: the page is ended only when it is still
// unresponsive after a grace as long again as an event's answer limit.
void on_responsiveness_changed(GObject*, GParamSpec*, gpointer data) {
  auto* state = static_cast<WebWindow::State*>(data);
  // Responsive again within the grace: the timer is cancelled and the page kept. With the default
  // limit of 5000 ms, a page that stalls at 0 and recovers at 3000 ms is left alone.
  if (webkit_web_view_get_is_web_process_responsive(state->view)) {
    if (state->unresponsive_timer != 0)
      g_source_remove(std::exchange(state->unresponsive_timer, 0));
    return;
  }
  // A grace already running keeps its first deadline; a repeated notice does not extend it.
  if (state->unresponsive_timer != 0) return;
  state->unresponsive_timer = g_timeout_add(
      static_cast<guint>(state->settings.event_answer_limit.count()),
      [](gpointer data) -> gboolean {
        auto* state = static_cast<WebWindow::State*>(data);
        // Cleared first because the source ends with this call's return value; a stale id would
        // later be removed a second time.
        state->unresponsive_timer = 0;
        if (!webkit_web_view_get_is_web_process_responsive(state->view)) {
          reload_unresponsive(*state, "its web process stopped responding");
        }
        return G_SOURCE_REMOVE;
      },
      state);
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* state = static_cast<WebWindow::State*>(data);
  // Runs the hiding default set by the constructor, or what on_close_request put in its place.
  // TRUE below keeps GTK from destroying the window.
  if (state->on_close) state->on_close();
  return TRUE;  // the window lives for the whole run; closing only hides it
}

// Drops are the shell's, not the page's: nothing dropped on the window reaches it.
gboolean on_drag_motion(GtkWidget*, GdkDragContext* context, gint, gint, guint time, gpointer) {
  // Action 0 tells the drag's source that no drop is accepted here, and TRUE stops the signal
  // before the web view's own handler sees it.
  gdk_drag_status(context, static_cast<GdkDragAction>(0), time);
  return TRUE;
}
gboolean on_drag_drop(GtkWidget*, GdkDragContext* context, gint, gint, guint time, gpointer) {
  // Ends the drag as failed and without asking the source to delete its data.
  gtk_drag_finish(context, FALSE, FALSE, time);
  return TRUE;
}

// GTK places windows in logical pixels: at scale 2 an odd physical coordinate cannot be
// reached through it. On X11 the window is moved in physical pixels after GTK's own move.
Display* x_display(GtkWidget* window) {
  GdkDisplay* display = gtk_widget_get_display(window);
  return GDK_IS_X11_DISPLAY(display) ? gdk_x11_display_get_xdisplay(display) : nullptr;
}
void apply_physical_position(const WebWindow::State& state) {
  GdkWindow* window = gtk_widget_get_window(state.window);
  Display* display = x_display(state.window);
  // Does nothing until a place was asked for and the X window exists; show() calls this again, so
  // a place set earlier is not lost.
  if (!state.physical_position || !window || !display || !GDK_IS_X11_WINDOW(window)) return;
  XMoveWindow(display, gdk_x11_window_get_xid(window), state.physical_position->first,
              state.physical_position->second);
  // Sends the move now instead of leaving it in Xlib's buffer until the next flush.
  XFlush(display);
}

// Carries the completion callback through WebKit's C interface: allocated by call_function, taken
// back and freed by finish_call.
struct JsCall {
  std::move_only_function<void(JSCValue*, GError*)> done;
};

void finish_call(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<JsCall> call(static_cast<JsCall*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                          result, &error);
  // On failure the value is null and the error set. Both are only lent to the callback and
  // released right after it, so it must copy what it wants to keep.
  call->done(value, error);
  if (value) g_object_unref(value);
  if (error) g_error_free(error);
}

// Runs `body` as an async function in the page's own script world (the null world name), where the
// functions the page defines on `window` can be seen. The entries of `arguments` become its named
// parameters; null passes none. `done` runs later, from finish_call.
void call_function(WebKitWebView* view, const char* body, GVariant* arguments,
                   std::move_only_function<void(JSCValue*, GError*)> done) {
  auto* call = new JsCall{std::move(done)};
  webkit_web_view_call_async_javascript_function(view, body, -1, arguments, nullptr, nullptr,
                                                 nullptr, finish_call, call);
}

}  // namespace

// Builds from the inside out: web context and scheme first, then the view with its handlers, then
// the window, and the load last, so the first load already finds the scheme served and its signals
// connected. The window itself stays hidden until show().
WebWindow::WebWindow(WindowSettings settings, PageServer server, std::string message_handler,
                     MessageHandler on_message)
    : state_(std::make_unique<State>()) {
  auto& s = *state_;
  s.settings = std::move(settings);
  s.server = std::move(server);
  s.own_prefix = s.settings.scheme + "://app/";
  s.on_message = std::move(on_message);

  // The page keeps nothing between runs: an ephemeral context writes no website data (HSTS
  // records, salts, storage) into the user's folders.
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  s.context = context;
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Module scripts load from a custom scheme only when it is secure and CORS-enabled.
  webkit_security_manager_register_uri_scheme_as_secure(security, s.settings.scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, s.settings.scheme.c_str());
  webkit_web_context_register_uri_scheme(context, s.settings.scheme.c_str(), serve, &s, nullptr);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(
      content, message_handler.c_str(), nullptr);
  // The signal's detail is the handler's name, so only messages posted to that handler arrive.
  const std::string signal = "script-message-with-reply-received::" + message_handler;
  g_signal_connect(content, signal.c_str(), G_CALLBACK(on_script_message), &s);

  // The context and the content manager can only be given to a view at its construction, so both
  // are ready before this line.
  s.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                        "user-content-manager", content, nullptr));
  g_object_unref(content);
  WebKitSettings* view_settings = webkit_web_view_get_settings(s.view);
  webkit_settings_set_enable_developer_extras(view_settings, FALSE);
  webkit_settings_set_enable_javascript(view_settings, TRUE);
  // A fully transparent page background; together with the RGBA visual and the app-paintable flag
  // below, what the page leaves unpainted shows the desktop through.
  const GdkRGBA clear{0, 0, 0, 0};
  webkit_web_view_set_background_color(s.view, &clear);
  g_signal_connect(s.view, "decide-policy", G_CALLBACK(decide_policy), &s);
  g_signal_connect(s.view, "load-changed", G_CALLBACK(on_load_changed), &s);
  g_signal_connect(s.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &s);
  g_signal_connect(s.view, "notify::is-web-process-responsive",
                   G_CALLBACK(on_responsiveness_changed), &s);
  g_signal_connect(s.view, "drag-motion", G_CALLBACK(on_drag_motion), &s);
  g_signal_connect(s.view, "drag-drop", G_CALLBACK(on_drag_drop), &s);

  s.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(s.window);
  gtk_window_set_title(window, s.settings.title.c_str());
  gtk_window_set_decorated(window, FALSE);
  gtk_window_set_keep_above(window, TRUE);
  gtk_window_set_skip_taskbar_hint(window, TRUE);
  gtk_window_set_skip_pager_hint(window, TRUE);
  gtk_window_set_resizable(window, FALSE);
  // A non-resizable window ignores its default size; the size request holds it.
  gtk_widget_set_size_request(s.window, s.settings.width, s.settings.height);
  gtk_window_set_default_size(window, s.settings.width, s.settings.height);
  gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  // Null when the screen has no visual with alpha, and the window then keeps the default one. A
  // visual must be set before the window is realized.
  if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(s.window))) {
    gtk_widget_set_visual(s.window, visual);
  }
  gtk_widget_set_app_paintable(s.window, TRUE);
  g_signal_connect(s.window, "delete-event", G_CALLBACK(on_delete), &s);
  s.on_close = [window] { gtk_widget_hide(GTK_WIDGET(window)); };
  gtk_container_add(GTK_CONTAINER(s.window), GTK_WIDGET(s.view));
  // The view is shown inside the still hidden window, so show() needs to show only the window.
  gtk_widget_show(GTK_WIDGET(s.view));
  webkit_web_view_load_uri(s.view, s.settings.start_page.c_str());
}

WebWindow::~WebWindow() {
  // The view's end must not reach the state's handlers (nor load the page again).
  g_signal_handlers_disconnect_by_data(state_->view, state_.get());
  if (state_->window) gtk_widget_destroy(state_->window);
  if (state_->unresponsive_timer != 0) g_source_remove(state_->unresponsive_timer);
  for (const auto& weak : state_->pending_emits) {
    // These timers hold a raw State pointer, so those still running are removed while the State
    // exists. An expired entry has already let go of its timer.
    if (auto pending = weak.lock(); pending && pending->timer != 0) {
      g_source_remove(std::exchange(pending->timer, 0));
    }
  }
  // Last, because the view that uses the context has to be destroyed first.
  if (state_->context) g_object_unref(state_->context);
}

// Replaces the default, so a handler that wants the window hidden has to hide it itself.
void WebWindow::on_close_request(std::function<void()> handler) {
  state_->on_close = std::move(handler);
}

void WebWindow::watch_page(PageWatcher watcher) {
  state_->page_watcher = std::move(watcher);
}

// WebKit reports this end as asked for, so on_web_process_terminated clears `loaded`, tells the
// watcher and does not load the page again.
void WebWindow::terminate_page() {
  webkit_web_view_terminate_web_process(state_->view);
}

void WebWindow::show() {
  gtk_widget_show(state_->window);
  // Showing moves the window to GTK's own (logical) place.
  apply_physical_position(*state_);
}
void WebWindow::hide() {
  gtk_widget_hide(state_->window);
}
void WebWindow::focus() {
  // Presenting also shows a hidden window, but without the exact placement show() does, so show()
  // comes first.
  gtk_window_present(GTK_WINDOW(state_->window));
}
bool WebWindow::visible() const {
  return gtk_widget_get_visible(state_->window);
}
bool WebWindow::focused() const {
  return gtk_window_is_active(GTK_WINDOW(state_->window));
}
int WebWindow::scale() const {
  return state_->scale();
}

// Scales GTK's logical numbers, then replaces the position with the X server's when the window is
// visible. At scale 2, a window moved to x = 101 is at 50 for GTK, which would come back as 100;
// the X window gives 101.
Rect WebWindow::physical_geometry() const {
  int x = 0, y = 0, width = 0, height = 0;
  gtk_window_get_position(GTK_WINDOW(state_->window), &x, &y);
  gtk_window_get_size(GTK_WINDOW(state_->window), &width, &height);
  const int s = state_->scale();
  Rect physical{x * s, y * s, width * s, height * s};
  // GTK keeps the position in logical pixels; the X window knows it exactly.
  GdkWindow* window = gtk_widget_get_window(state_->window);
  Display* display = x_display(state_->window);
  if (window && display && GDK_IS_X11_WINDOW(window) && gtk_widget_get_visible(state_->window)) {
    ::Window child = 0;
    int root_x = 0, root_y = 0;
    // Translates the window's own origin (0, 0) into root window coordinates. When the call fails,
    // the scaled GTK position stays.
    if (XTranslateCoordinates(display, gdk_x11_window_get_xid(window), DefaultRootWindow(display),
                              0, 0, &root_x, &root_y, &child)) {
      physical.x = root_x;
      physical.y = root_y;
    }
  }
  return physical;
}

void WebWindow::resize_physical(std::uint32_t width, std::uint32_t height) {
  const auto s = static_cast<std::uint32_t>(state_->scale());
  // Whole division rounds down to what GTK can express: at scale 2, 801 becomes 400 logical, so
  // 800 physical. A width of 1 would become 0 and is raised to 1.
  const int logical_width = static_cast<int>(std::max<std::uint32_t>(1, width / s));
  const int logical_height = static_cast<int>(std::max<std::uint32_t>(1, height / s));
  // The size request is what holds a non-resizable window, so it has to change along with the
  // default size and the resize.
  gtk_widget_set_size_request(state_->window, logical_width, logical_height);
  gtk_window_set_default_size(GTK_WINDOW(state_->window), logical_width, logical_height);
  gtk_window_resize(GTK_WINDOW(state_->window), logical_width, logical_height);
}

void WebWindow::move_physical(std::int32_t x, std::int32_t y) {
  const double s = state_->scale();
  // Rounds down also left of or above the origin: at scale 2, x = -3 gives -1.5 and so -2, where a
  // plain cast would give -1.
  gtk_window_move(GTK_WINDOW(state_->window), static_cast<int>(std::floor(x / s)),
                  static_cast<int>(std::floor(y / s)));
  // Kept while the window is hidden too, and applied by the next show().
  state_->physical_position = std::pair{static_cast<int>(x), static_cast<int>(y)};
  if (gtk_widget_get_visible(state_->window)) apply_physical_position(*state_);
}

// Lists the monitors in GDK's own order, the order window_monitor() counts in, so its index fits
// this list as long as the set of monitors has not changed.
std::vector<Monitor> WebWindow::monitors() const {
  std::vector<Monitor> out;
  GdkDisplay* display = gtk_widget_get_display(state_->window);
  const int count = gdk_display_get_n_monitors(display);
  for (int i = 0; i < count; ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    GdkRectangle geometry, workarea;
    gdk_monitor_get_geometry(monitor, &geometry);
    gdk_monitor_get_workarea(monitor, &workarea);
    out.push_back({{geometry.x, geometry.y, geometry.width, geometry.height},
                   {workarea.x, workarea.y, workarea.width, workarea.height},
                   gdk_monitor_get_scale_factor(monitor),
                   static_cast<bool>(gdk_monitor_is_primary(monitor))});
  }
  return out;
}

std::optional<std::size_t> WebWindow::window_monitor() const {
  GdkWindow* gdk_window = gtk_widget_get_window(state_->window);
  // There is no monitor to name before the window is realized.
  if (!gdk_window) return std::nullopt;
  GdkDisplay* display = gtk_widget_get_display(state_->window);
  GdkMonitor* monitor = gdk_display_get_monitor_at_window(display, gdk_window);
  for (int i = 0, count = gdk_display_get_n_monitors(display); i < count; ++i) {
    if (gdk_display_get_monitor(display, i) == monitor) return static_cast<std::size_t>(i);
  }
  return std::nullopt;
}

namespace {

// What an event's timer needs: the event, and the page generation it was sent in, to tell whether
// that page is still the current one.
struct EmitTimeout {
  std::shared_ptr<PendingEmit> pending;
  WebWindow::State* state;  // the timer is removed before the state goes
  int generation;
};

}  // namespace

// Starts two things that race, the limit's timer and the call into the page; PendingEmit lets the
// first decide. Without a loaded page `done` is called before this returns, so callers must be
// ready for an immediate failure.
void WebWindow::emit(std::string name, std::string payload_json, Done done) {
  if (!state_->loaded) return done(std::unexpected(std::string("the page has not loaded")));
  GVariantDict arguments;
  g_variant_dict_init(&arguments, nullptr);
  g_variant_dict_insert(&arguments, "name", "s", name.c_str());
  g_variant_dict_insert(&arguments, "payload", "s", payload_json.c_str());
  auto pending = std::make_shared<PendingEmit>();
  pending->done = std::move(done);
  const auto limit = state_->settings.event_answer_limit;
  // Owned by the timer, whose destroy function frees it whether the timer fires or is removed
  // early.
  auto* timeout = new EmitTimeout{pending, state_.get(), state_->page_generation};
  pending->timer = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(limit.count()),
      [](gpointer data) -> gboolean {
        auto* timeout = static_cast<EmitTimeout*>(data);
        // Keeps finish from removing the source that is running now; it ends through its return
        // value. An event sent in generation 1 that runs out when the page is at 2 fails alone,
        // without a reload.
        timeout->pending->timer = 0;
        const auto limit = timeout->state->settings.event_answer_limit;
        timeout->pending->finish(std::unexpected("the page did not answer within " +
                                                 std::to_string(limit.count()) + " ms"));
        // Only the first unanswered event of a page starts it afresh.
        if (timeout->generation == timeout->state->page_generation) {
          reload_unresponsive(*timeout->state, "it left an event unanswered");
        }
        return G_SOURCE_REMOVE;
      },
      timeout, [](gpointer data) { delete static_cast<EmitTimeout*>(data); });
  // Forgets the events already settled, so the list does not grow over the run.
  std::erase_if(state_->pending_emits, [](const auto& weak) { return weak.expired(); });
  state_->pending_emits.push_back(pending);
  // Name and payload are passed as arguments, not spliced into the script, so no quoting is
  // needed. A payload that is not valid JSON throws, and the await makes a rejected promise fail
  // the event as well.
  call_function(state_->view,
                "if (typeof window.__quorvelEmit !== 'function')"
                "  throw new Error('the page has no event listener');"
                "await window.__quorvelEmit(name, JSON.parse(payload));",
                g_variant_dict_end(&arguments), [pending](JSCValue*, GError* error) mutable {
                  // After the limit has passed, a late result lands here and changes nothing,
                  // because `done` is already spent.
                  if (error) return pending->finish(std::unexpected(std::string(error->message)));
                  pending->finish({});
                });
}

// Unlike emit, this neither checks that a page has loaded nor sets a time limit: `done` waits for
// as long as the script takes.
void WebWindow::evaluate(std::string body, Evaluated done) {
  call_function(state_->view, body.c_str(), nullptr,
                [done = std::move(done)](JSCValue* value, GError* error) mutable {
                  if (error) return done(std::unexpected(std::string(error->message)));
                  // An undefined result has no JSON text; it comes out empty and is answered as
                  // "null".
                  std::string json = value ? take_string(jsc_value_to_json(value, 0)) : "";
                  done(json.empty() ? "null" : json);
                });
}

std::string WebWindow::page_uri() const {
  // Null before the view has any address; callers get an empty string then.
  const char* uri = webkit_web_view_get_uri(state_->view);
  return uri ? uri : "";
}

bool WebWindow::loaded() const {
  return state_->loaded;
}
int WebWindow::load_count() const {
  return state_->load_count;
}
int WebWindow::refused_navigations() const {
  return state_->refused;
}

}  // namespace quorvel::shell
