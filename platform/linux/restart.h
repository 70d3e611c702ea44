// The restart of the Linux program. The running instance starts the restart
// child detached (detached_start.h: the program again, as "-restart-child
// <its pid> <switches...>", in a session of its own with standard input and
// output on /dev/null and no other descriptor of the node) and ends. The
// child waits until the old instance is gone, at most 30 s, then becomes
// the new instance by executing the program with the switches, so it keeps
// the child's process id.
//
// "Gone" is read two ways, whichever comes first: the old process no longer
// runs (it has no /proc entry, or is a zombie that its own parent has not
// reaped yet), or the program folder's lock (single_instance.h) is free
// again, which the kernel does as soon as the old process has closed its
// files. A new instance that still finds the lock taken after 30 s asks the
// old one to show its window and ends, as any second start does.
//
// Thread-safety: no state; safe from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/util/error.h"

namespace velora {

inline constexpr const char* kRestartChildSwitch = "-restart-child";
inline constexpr auto kParentExitWait = std::chrono::seconds(30);
inline constexpr auto kParentExitPoll = std::chrono::milliseconds(100);

// The running program's file (the target of /proc/self/exe, also when it
// has been replaced meanwhile).
[[nodiscard]] Result<std::string> runningProgramPath();

// Starts the restart child and returns once it runs: "无法获取程序路径: %v"
// or "启动重启子进程失败: %v" when it cannot be started.
[[nodiscard]] Status spawnRestart(const std::vector<std::string>& switches);

// True while process pid exists and is not a zombie.
[[nodiscard]] bool processRuns(pid_t pid);

// Waits until process pid has ended or the lock of programDir is free, at
// most `limit`.
void waitParentExit(pid_t pid, const std::string& programDir, std::chrono::milliseconds limit = kParentExitWait);

// The restart child's work: waits for the parent, then executes the
// program with args. Returns only when that fails ("启动新实例失败: %v").
[[nodiscard]] Status relaunchAfterParentExit(pid_t pid, const std::vector<std::string>& args);

}  // namespace velora
