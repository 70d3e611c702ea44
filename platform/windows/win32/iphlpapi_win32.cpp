#ifdef _WIN32

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
// clang-format on

#include "platform/windows/win32/iphlpapi.h"

#include "core/util/format.h"

namespace velora::win32 {

namespace {

// The table may grow between the size query and the read; a few rounds
// cover a busy machine without looping forever.
constexpr int kReadAttempts = 3;

class SystemIpHlpApi final : public IpHlpApi {
 public:
  Result<std::vector<uint8_t>> listenerTable(TcpFamily family) override {
    const ULONG af = family == TcpFamily::V6 ? AF_INET6 : AF_INET;
    DWORD size = 0;
    DWORD rc = ::GetExtendedTcpTable(nullptr, &size, FALSE, af, TCP_TABLE_OWNER_PID_LISTENER, 0);
    if (size == 0) {
      if (rc == NO_ERROR || rc == ERROR_INSUFFICIENT_BUFFER) return std::vector<uint8_t>{};
      return fail(failure(rc));
    }
    std::vector<uint8_t> buf;
    for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
      buf.assign(size, 0);
      rc = ::GetExtendedTcpTable(buf.data(), &size, FALSE, af, TCP_TABLE_OWNER_PID_LISTENER, 0);
      if (rc == NO_ERROR) return buf;
      if (rc != ERROR_INSUFFICIENT_BUFFER || size == 0) break;
    }
    return fail(failure(rc));
  }

 private:
  static Error failure(DWORD rc) {
    return Error(sprintf("GetExtendedTcpTable 调用失败（错误码 %d）", static_cast<unsigned long>(rc)),
                 ErrorKind::Other, static_cast<int>(rc));
  }
};

}  // namespace

std::unique_ptr<IpHlpApi> systemIpHlpApi() { return std::make_unique<SystemIpHlpApi>(); }

}  // namespace velora::win32

#endif  // _WIN32
