#include "desktop/shell/linux/notifications.h"

#include <libnotify/notify.h>

#include <mutex>
#include <thread>

#include "desktop/shell/linux/gobject_ptr.h"

namespace velora::gtkshell {
namespace {

constexpr int kTimeoutMs = 8000;

const char* iconName(BalloonIcon icon) {
  switch (icon) {
    case BalloonIcon::Warning: return "dialog-warning";
    case BalloonIcon::Error: return "dialog-error";
    case BalloonIcon::Info: return "dialog-information";
  }
  return "dialog-information";
}

struct Notice {
  std::string title;
  std::string message;
  BalloonIcon icon;
};

}  // namespace

struct Notifications::State {
  std::string appName;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::mutex mu;
  bool stopped = false;
  bool initialised = false;

  ~State() {
    if (loop != nullptr) g_main_loop_unref(loop);
    if (context != nullptr) g_main_context_unref(context);
  }

  // On the notices' thread.
  void deliver(const Notice& n) {
    if (!initialised) initialised = notify_init(appName.c_str());
    if (!initialised) return;
    GObjectPtr<NotifyNotification> note(notify_notification_new(n.title.c_str(), n.message.c_str(), iconName(n.icon)));
    notify_notification_set_timeout(note.get(), kTimeoutMs);
    notify_notification_set_urgency(note.get(), n.icon == BalloonIcon::Error ? NOTIFY_URGENCY_CRITICAL
                                                                              : NOTIFY_URGENCY_NORMAL);
    // A server that is missing or fails costs this notice only.
    GError* error = nullptr;
    notify_notification_show(note.get(), &error);
    if (error != nullptr) g_error_free(error);
  }
};

namespace {

struct Job {
  std::shared_ptr<Notifications::State> state;
  Notice notice;
};

gboolean runJob(gpointer data) {
  auto* job = static_cast<Job*>(data);
  job->state->deliver(job->notice);
  return G_SOURCE_REMOVE;
}

void dropJob(gpointer data) { delete static_cast<Job*>(data); }

gboolean quitLoop(gpointer data) {
  g_main_loop_quit(static_cast<GMainLoop*>(data));
  return G_SOURCE_REMOVE;
}

}  // namespace

Notifications::Notifications(std::string appName) : state_(std::make_shared<State>()) {
  state_->appName = std::move(appName);
  state_->context = g_main_context_new();
  state_->loop = g_main_loop_new(state_->context, FALSE);
  // The thread holds the state, so a notice in progress outlives stop().
  std::thread([state = state_] {
    g_main_context_push_thread_default(state->context);
    g_main_loop_run(state->loop);
    g_main_context_pop_thread_default(state->context);
  }).detach();
}

Notifications::~Notifications() { stop(); }

void Notifications::show(const std::string& title, const std::string& message, BalloonIcon icon) {
  std::lock_guard lock(state_->mu);
  if (state_->stopped) return;
  GSource* source = g_idle_source_new();
  g_source_set_callback(source, runJob, new Job{state_, Notice{title, message, icon}}, dropJob);
  g_source_attach(source, state_->context);
  g_source_unref(source);
}

void Notifications::stop() {
  std::lock_guard lock(state_->mu);
  if (state_->stopped) return;
  state_->stopped = true;
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_LOW);
  g_source_set_callback(source, quitLoop, state_->loop, nullptr);
  g_source_attach(source, state_->context);
  g_source_unref(source);
}

}  // namespace velora::gtkshell
