/*
 * Queues a move-only callable on GLib's default main context as a one-shot source, and tells
 * whether the calling thread owns that context.
 */
#include "quorvel/shell/ui_thread.hpp"

#include <glib.h>

namespace quorvel::shell {

namespace {
gboolean run_once(gpointer data) {
  (*static_cast<std::move_only_function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}
void destroy(gpointer data) {
  delete static_cast<std::move_only_function<void()>*>(data);
}
}  // namespace

void post_to_ui(std::move_only_function<void()> work) {
  auto* held = new std::move_only_function<void()>(std::move(work));
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  // The source owns `held`: destroy frees it after the run, or unrun if the source goes.
  g_source_set_callback(source, run_once, held, destroy);
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

bool on_ui_thread() {
  return g_main_context_is_owner(g_main_context_default());
}

}  // namespace quorvel::shell
