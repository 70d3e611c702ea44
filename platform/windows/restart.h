// The restart of the Windows program: the running instance starts a hidden
// child ("-restart-child", its own process id, extra arguments) and ends;
// the child waits up to 30 s for it to be gone, starts a fresh instance with
// the arguments it was given, and ends. A fresh instance that still finds
// the old one running (it took longer than 30 s) brings its window forward
// and ends.
//
// Thread-safety: as safe as the facade (no state of its own).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/util/error.h"
#include "platform/windows/win32/processes.h"

namespace velora {

inline constexpr const char* kRestartChildSwitch = "-restart-child";
inline constexpr auto kParentExitWait = std::chrono::seconds(30);
inline constexpr auto kParentExitPoll = std::chrono::milliseconds(200);
inline constexpr uint32_t kStillActive = 259;

// Starts the restart child hidden and returns at once.
[[nodiscard]] Status spawnRestart(win32::Processes& processes, const std::vector<std::string>& extra);
// Waits until the process is gone, at most kParentExitWait.
void waitParentExit(win32::Processes& processes, uint32_t pid);
// The restart child's work: wait for the parent, then start the program
// (a normal, visible start) with the given arguments.
[[nodiscard]] Status relaunchAfterParentExit(win32::Processes& processes, uint32_t pid,
                                             const std::vector<std::string>& args);

}  // namespace velora
