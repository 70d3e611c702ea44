// The Host of the system the tests run on: the Linux one, or on Windows the
// Windows one over the real facades. For tests of what the system itself
// answers (listen tables, addresses), which no double can stand in for.
#pragma once

#include <memory>

#include "os/host.h"

#ifdef _WIN32
#include <process.h>
#include <windows.h>

#include "platform/windows/windows_host.h"
#else
#include <unistd.h>

#include "platform/linux/linux_host.h"
#endif

namespace velora::testing {

inline std::unique_ptr<Host> systemHost() {
#ifdef _WIN32
  return makeSystemWindowsHost();
#else
  return std::make_unique<LinuxHost>();
#endif
}

// This process's identifier, as a listen table names its owner.
inline int ownPid() {
#ifdef _WIN32
  return ::_getpid();
#else
  return static_cast<int>(::getpid());
#endif
}

// Whether the tests run under wine rather than on Windows: its ntdll has
// wine's own export.
inline bool underWine() {
#ifdef _WIN32
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

}  // namespace velora::testing
