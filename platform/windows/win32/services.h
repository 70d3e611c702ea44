// The node's thin facade over the service control manager of advapi32:
// the current state of one service. Starting and stopping go through the
// Windows tools (PowerShell, sc), which wait on the service themselves.
// The Windows build uses the real DLL (services_win32.cpp); tests use a
// double.
//
// Thread-safety: safe to call from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/util/error.h"

namespace velora::win32 {

// SERVICE_STATUS.dwCurrentState values.
inline constexpr uint32_t kServiceStopped = 1;
inline constexpr uint32_t kServiceStartPending = 2;
inline constexpr uint32_t kServiceStopPending = 3;
inline constexpr uint32_t kServiceRunning = 4;

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // OpenSCManagerW(no machine, no database, SC_MANAGER_CONNECT),
  // OpenServiceW(name, SERVICE_QUERY_STATUS), QueryServiceStatus, then
  // CloseServiceHandle for both handles: dwCurrentState. The Error names
  // the step that failed, with the system's text and the Windows code.
  [[nodiscard]] virtual Result<uint32_t> serviceState(const std::string& name) = 0;
};

#ifdef _WIN32
// The facade backed by advapi32.
[[nodiscard]] std::unique_ptr<ServiceManager> systemServiceManager();
#endif

}  // namespace velora::win32
