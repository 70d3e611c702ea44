#ifdef _WIN32

// clang-format off
#include <windows.h>
// clang-format on

#include "core/util/format.h"
#include "platform/windows/win32/services.h"
#include "platform/windows/win32/wide_win32.h"

namespace velora::win32 {

namespace {

class ServiceHandle {
 public:
  explicit ServiceHandle(SC_HANDLE h) : h_(h) {}
  ~ServiceHandle() {
    if (h_ != nullptr) ::CloseServiceHandle(h_);
  }
  ServiceHandle(const ServiceHandle&) = delete;
  ServiceHandle& operator=(const ServiceHandle&) = delete;
  [[nodiscard]] SC_HANDLE get() const { return h_; }

 private:
  SC_HANDLE h_;
};

Error stepFailed(const char* step) {
  const Error e = lastWindowsError();
  return Error(velora::sprintf("%s 失败：%s", step, e.message()), e.kind(), e.code()).withCause(e);
}

class SystemServiceManager final : public ServiceManager {
 public:
  Result<uint32_t> serviceState(const std::string& name) override {
    auto wname = toWide(name);
    if (!wname) return fail(wname.error());
    const ServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (manager.get() == nullptr) return fail(stepFailed("OpenSCManager"));
    const ServiceHandle service(::OpenServiceW(manager.get(), wname->c_str(), SERVICE_QUERY_STATUS));
    if (service.get() == nullptr) return fail(stepFailed("OpenService"));
    SERVICE_STATUS status{};
    if (!::QueryServiceStatus(service.get(), &status)) return fail(stepFailed("QueryServiceStatus"));
    return static_cast<uint32_t>(status.dwCurrentState);
  }
};

}  // namespace

std::unique_ptr<ServiceManager> systemServiceManager() { return std::make_unique<SystemServiceManager>(); }

}  // namespace velora::win32

#endif  // _WIN32
