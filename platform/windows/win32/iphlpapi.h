// The node's thin facade over iphlpapi.dll: only what the listen table
// needs. The Windows build uses the real DLL (iphlpapi_win32.cpp); tests
// feed crafted tables through a double.
//
// Thread-safety: implementations are safe to call from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/util/error.h"

namespace velora::win32 {

// The address families of the TCP tables (AF_INET = 2, AF_INET6 = 23).
enum class TcpFamily : int { V4 = 2, V6 = 23 };

class IpHlpApi {
 public:
  virtual ~IpHlpApi() = default;

  // GetExtendedTcpTable for one family, not sorted, table class
  // TCP_TABLE_OWNER_PID_LISTENER: the bytes the call wrote, exactly as
  // written (an entry count followed by the family's owner-pid rows). Empty
  // when the system reports a table of 0 bytes; an Error carrying the
  // system code when the call does not succeed.
  [[nodiscard]] virtual Result<std::vector<uint8_t>> listenerTable(TcpFamily family) = 0;
};

#ifdef _WIN32
// The facade backed by iphlpapi.dll.
[[nodiscard]] std::unique_ptr<IpHlpApi> systemIpHlpApi();
#endif

}  // namespace velora::win32
