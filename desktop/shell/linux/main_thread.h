// GTK is single-threaded: every call into it runs on the thread that
// initialised it, the program's main thread, which also runs the main loop
// while the window shell runs. Other threads (the HTTP handlers, the
// notifier's producers, the single-instance listener) hand their work over.
//
// Thread-safety: runOnMain and onMainThread are safe from any thread.
#pragma once

#include <functional>

namespace velora::gtkshell {

// Records the calling thread as GTK's; called once, before gtk_init.
void markMainThread();
[[nodiscard]] bool onMainThread();

// Runs fn on GTK's thread: at once when called there, otherwise queued for
// the main loop, which runs it on its next turn (never, once the loop has
// ended for good). Never blocks the caller.
void runOnMain(std::function<void()> fn);

}  // namespace velora::gtkshell
