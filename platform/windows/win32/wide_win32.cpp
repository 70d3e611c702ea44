#ifdef _WIN32

#include "platform/windows/win32/wide_win32.h"

#include <cwchar>

#include "core/util/format.h"

namespace velora::win32 {

std::string fromWideField(const wchar_t* w, size_t maxUnits) {
  if (w == nullptr) return {};
  return fromWide(w, ::wcsnlen(w, maxUnits));
}

Error windowsError(DWORD code) {
  wchar_t* text = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
      reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message;
  if (n > 0 && text != nullptr) {
    size_t units = n;
    while (units > 0 && (text[units - 1] == L'\r' || text[units - 1] == L'\n' || text[units - 1] == L' ')) --units;
    message = fromWide(text, units);
  }
  if (text != nullptr) ::LocalFree(text);
  if (message.empty()) message = velora::sprintf("Windows 错误 %d", static_cast<unsigned long>(code));

  ErrorKind kind = ErrorKind::Other;
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_PRINTER_NAME:
    case ERROR_SERVICE_DOES_NOT_EXIST:
    case ERROR_UNKNOWN_PORT:
      kind = ErrorKind::NotFound;
      break;
    case ERROR_ACCESS_DENIED:
      kind = ErrorKind::Permission;
      break;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      kind = ErrorKind::Busy;
      break;
    case ERROR_TIMEOUT:
    case WAIT_TIMEOUT:
      kind = ErrorKind::Timeout;
      break;
    default:
      break;
  }
  return Error(std::move(message), kind, static_cast<int>(code));
}

Error lastWindowsError() {
  const DWORD code = ::GetLastError();
  if (code == ERROR_SUCCESS) return Error("Windows 调用失败，未给出错误码");
  return windowsError(code);
}

}  // namespace velora::win32

#endif  // _WIN32
