// UTF-8 <-> UTF-16 for the real facades, and the text of a system error
// code. Windows builds only.
#pragma once

#ifdef _WIN32

#include <cstdint>
#include <string>
#include <string_view>

#include "core/util/error.h"

namespace velora::win32 {

// Invalid UTF-8 becomes U+FFFD; only a zero character cannot be passed on.
[[nodiscard]] Result<std::wstring> toWide(std::string_view s);
[[nodiscard]] std::string fromWide(const wchar_t* w, size_t units);
[[nodiscard]] std::string fromWide(const std::wstring& w);
// "<call> 失败，错误码 <code>（<system text>）" with the code kept in the Error.
[[nodiscard]] Error callFailed(const char* call, unsigned long code);
// GetModuleFileNameW of the running program, however long.
[[nodiscard]] Result<std::string> runningProgramPath();

}  // namespace velora::win32

#endif  // _WIN32
