#include "quorvel/shell/application.hpp"

#include <chrono>
#include <csignal>
#include <cstdio>

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>

namespace quorvel::shell {

// How long a later launch waits for the instance holding the socket to show its panel.
constexpr std::chrono::seconds handover_limit{10};

struct Application::State {
  std::string id;
  ApplicationHooks hooks;
  bool session_bus = false;
  // Held for the run: GLib keeps its shared bus connection only while someone holds it, and
  // GApplication and the tray would otherwise connect again.
  GDBusConnection* bus = nullptr;
  std::unique_ptr<InstanceSocket> instance_socket;
  GtkApplication* app = nullptr;
  int exit_code = 0;
  bool started = false;
  bool first_activation_seen = false;
  std::vector<guint> signal_sources;
};

namespace {

gboolean on_signal(gpointer data) {
  static_cast<Application*>(data)->request_exit(0);
  return G_SOURCE_CONTINUE;
}

// GDK's own handler of a broken display connection calls _exit(1) at once, so nothing of
// the program's own end would run. Ours returns, and Xlib then calls the exit handler,
// which has the hooks (Xlib ends the process if that returns).
int on_display_error(Display*) {
  return 0;
}
void on_display_end(Display*, void* data) {
  const auto* hooks = static_cast<const ApplicationHooks*>(data);
  if (hooks->display_lost) hooks->display_lost();
  _exit(1);
}

// GLib's default for the shared bus connection raises SIGTERM when it closes, which would
// ask the user to quit for a reason nobody is told.
void on_bus_closed(GDBusConnection*, gboolean, GError* error, gpointer data) {
  const auto* hooks = static_cast<const ApplicationHooks*>(data);
  if (hooks->session_bus_lost) {
    hooks->session_bus_lost(error ? error->message : "the bus closed the connection");
  }
}

}  // namespace

Application::Application(std::string id, ApplicationHooks hooks)
    : state_(std::make_unique<State>()) {
  state_->id = std::move(id);
  state_->hooks = std::move(hooks);
}

Application::~Application() {
  state_->instance_socket.reset();
  if (state_->bus) g_signal_handlers_disconnect_by_data(state_->bus, &state_->hooks);
  for (const guint source : state_->signal_sources) g_source_remove(source);
  if (state_->app) g_object_unref(state_->app);
  if (state_->bus) g_object_unref(state_->bus);
}

void Application::request_exit(int code) {
  if (!state_->app) return;
  if (state_->hooks.exit_requested && !state_->hooks.exit_requested(code)) return;
  state_->exit_code = code;
  g_application_quit(G_APPLICATION(state_->app));
}

bool Application::has_session_bus() const {
  return state_->session_bus;
}

std::expected<LaunchRole, std::string> Application::build() {
  // The same connection GApplication registers its unique name on. Without a bus it would
  // run every launch as an instance of its own: the socket keeps them apart instead.
  GError* error = nullptr;
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error)) {
    state_->session_bus = true;
    state_->bus = bus;
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    g_signal_connect(bus, "closed", G_CALLBACK(on_bus_closed), &state_->hooks);
  } else {
    g_clear_error(&error);
    auto claim = InstanceSocket::claim(instance_socket_name(state_->id), handover_limit);
    if (!claim) return std::unexpected(claim.error());
    if (claim->role == LaunchRole::handed_over) return LaunchRole::handed_over;
    state_->instance_socket = std::move(claim->socket);
  }
  // A Wayland client cannot place its own window; the panel must sit under the tray.
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = g_getenv("DISPLAY");
    return std::unexpected(std::string("cannot open display ") + (display ? display : "(unset)"));
  }
  if (GdkDisplay* display = gdk_display_get_default(); GDK_IS_X11_DISPLAY(display)) {
    XSetIOErrorHandler(on_display_error);
    XSetIOErrorExitHandler(gdk_x11_display_get_xdisplay(display), on_display_end, &state_->hooks);
  }
  const auto flags = state_->session_bus ? G_APPLICATION_DEFAULT_FLAGS : G_APPLICATION_NON_UNIQUE;
  state_->app = gtk_application_new(state_->id.c_str(), flags);
  return LaunchRole::first_instance;
}

int Application::run(char* program) {
  if (!state_->app) return 1;  // build() did not make this the instance

  // "startup" is emitted in the first instance only.
  g_signal_connect(
      state_->app, "startup", G_CALLBACK(+[](GApplication* app, gpointer data) {
        auto* self = static_cast<Application*>(data);
        g_application_hold(app);  // the hidden panel must not end the run
        for (const int signo : {SIGTERM, SIGINT, SIGHUP}) {
          self->state_->signal_sources.push_back(g_unix_signal_add(signo, on_signal, self));
        }
        if (self->state_->hooks.setup) {
          if (auto done = self->state_->hooks.setup(); !done) {
            std::fprintf(stderr, "quorvel: start failed: %s\n", done.error().c_str());
            self->state_->exit_code = 1;
            g_application_quit(app);
            return;
          }
        }
        self->state_->started = true;
        if (self->state_->instance_socket) {
          self->state_->instance_socket->serve([self] {
            if (self->state_->hooks.second_launch) self->state_->hooks.second_launch();
          });
        }
      }),
      this);
  // The first instance's own launch activates it once; every later activation is a
  // second launch handed over by the session bus.
  g_signal_connect(state_->app, "activate", G_CALLBACK(+[](GApplication*, gpointer data) {
                     auto* self = static_cast<Application*>(data);
                     if (!self->state_->first_activation_seen) {
                       self->state_->first_activation_seen = true;
                       return;
                     }
                     if (self->state_->started && self->state_->hooks.second_launch) {
                       self->state_->hooks.second_launch();
                     }
                   }),
                   this);

  // The program's own arguments stay out of GApplication's option parsing.
  char* args[] = {program, nullptr};
  const int status = g_application_run(G_APPLICATION(state_->app), 1, args);
  return status != 0 ? status : state_->exit_code;
}

}  // namespace quorvel::shell
