#include "desktop/shell/linux/main_thread.h"

#include <glib.h>

#include <atomic>
#include <thread>

namespace velora::gtkshell {
namespace {

std::atomic<std::thread::id>& mainThread() {
  static std::atomic<std::thread::id> id;
  return id;
}

gboolean runQueued(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void dropQueued(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void markMainThread() { mainThread().store(std::this_thread::get_id()); }

bool onMainThread() { return mainThread().load() == std::this_thread::get_id(); }

void runOnMain(std::function<void()> fn) {
  if (onMainThread()) {
    fn();
    return;
  }
  // g_idle_add rather than g_main_context_invoke: the latter runs the work
  // on the calling thread whenever the main loop happens not to be running.
  g_idle_add_full(G_PRIORITY_DEFAULT, runQueued, new std::function<void()>(std::move(fn)), dropQueued);
}

}  // namespace velora::gtkshell
