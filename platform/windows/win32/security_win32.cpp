#ifdef _WIN32

// clang-format off
#include <windows.h>
// clang-format on

#include "platform/windows/win32/security.h"
#include "platform/windows/win32/wide_win32.h"

namespace velora::win32 {

namespace {

// GetCurrentProcessToken() of Windows 8 and later, which the headers offer
// only when built for them; older systems reject the handle and the call
// fails.
HANDLE currentProcessTokenPseudoHandle() { return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-4)); }

class AdministratorsSid {
 public:
  AdministratorsSid() {
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    if (!::AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0,
                                    &sid_)) {
      error_ = lastWindowsError();
      sid_ = nullptr;
    }
  }
  ~AdministratorsSid() {
    if (sid_ != nullptr) ::FreeSid(sid_);
  }
  AdministratorsSid(const AdministratorsSid&) = delete;
  AdministratorsSid& operator=(const AdministratorsSid&) = delete;

  [[nodiscard]] PSID get() const { return sid_; }
  [[nodiscard]] const Error& error() const { return error_; }

 private:
  PSID sid_ = nullptr;
  Error error_;
};

class SystemSecurity final : public Security {
 public:
  Result<bool> isAdministratorsMember(MembershipToken token) override {
    const AdministratorsSid sid;
    if (sid.get() == nullptr) return fail(sid.error());
    HANDLE h = token == MembershipToken::CallingThread ? nullptr : currentProcessTokenPseudoHandle();
    BOOL member = FALSE;
    if (!::CheckTokenMembership(h, sid.get(), &member)) return fail(lastWindowsError());
    return member != FALSE;
  }

  Result<bool> processTokenElevated() override {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return fail(lastWindowsError());
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    const BOOL ok = ::GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size);
    const Error error = ok ? Error() : lastWindowsError();
    ::CloseHandle(token);
    if (!ok) return fail(error);
    return elevation.TokenIsElevated != 0;
  }
};

}  // namespace

std::unique_ptr<Security> systemSecurity() { return std::make_unique<SystemSecurity>(); }

}  // namespace velora::win32

#endif  // _WIN32
