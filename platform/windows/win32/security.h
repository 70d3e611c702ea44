// The node's thin facade over the token calls of advapi32 that tell
// whether this process may change printers: membership of the local
// Administrators group (the SID of NT authority with the sub-authorities
// 32 and 544) and the elevation of the process token. Each call builds
// the group's SID with AllocateAndInitializeSid and frees it with FreeSid
// before it returns. The Windows build uses the real DLL
// (security_win32.cpp); tests use a double.
//
// A failed call -- the SID could not be built, the token could not be
// asked -- is an Error with the system's text and the Windows error code.
//
// Thread-safety: safe to call from any thread.
#pragma once

#include <memory>

#include "core/util/error.h"

namespace velora::win32 {

// The token CheckTokenMembership is asked about.
enum class MembershipToken {
  // No token (NULL): the calling thread's impersonation token, or a copy
  // of the process's primary token when the thread impersonates no one.
  CallingThread,
  // The pseudo-handle of the current process token (GetCurrentProcessToken).
  ProcessTokenPseudoHandle,
};

class Security {
 public:
  virtual ~Security() = default;
  // CheckTokenMembership(token, Administrators SID): whether the token is
  // a member.
  [[nodiscard]] virtual Result<bool> isAdministratorsMember(MembershipToken token) = 0;
  // OpenProcessToken(current process, TOKEN_QUERY),
  // GetTokenInformation(TokenElevation), CloseHandle: TokenIsElevated.
  [[nodiscard]] virtual Result<bool> processTokenElevated() = 0;
};

#ifdef _WIN32
// The facade backed by advapi32.
[[nodiscard]] std::unique_ptr<Security> systemSecurity();
#endif

}  // namespace velora::win32
