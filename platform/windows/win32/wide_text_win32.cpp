#ifdef _WIN32

#include <windows.h>

#include <vector>

#include "core/util/format.h"
#include "core/util/strings.h"
#include "platform/windows/win32/wide_text.h"

namespace velora::win32 {

namespace {

// Paths beyond this are not Windows paths.
constexpr DWORD kMaxPath = 32768;

std::string systemMessage(unsigned long code) {
  wchar_t* buf = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
      reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  if (n == 0 || buf == nullptr) return {};
  std::string text = fromWide(buf, n);
  ::LocalFree(buf);
  return trimmed(text);
}

}  // namespace

Result<std::wstring> toWide(std::string_view s) {
  if (s.find('\0') != std::string_view::npos) return fail("文本中含有零字符，无法传给系统");
  if (s.empty()) return std::wstring();
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  if (n <= 0) return fail(callFailed("MultiByteToWideChar", ::GetLastError()));
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string fromWide(const wchar_t* w, size_t units) {
  if (w == nullptr || units == 0) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w, static_cast<int>(units), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w, static_cast<int>(units), out.data(), n, nullptr, nullptr);
  return out;
}

std::string fromWide(const std::wstring& w) { return fromWide(w.data(), w.size()); }

Error callFailed(const char* call, unsigned long code) {
  const std::string text = systemMessage(code);
  std::string message = sprintf("%s 失败，错误码 %d", call, code);
  if (!text.empty()) message += "（" + text + "）";
  return Error(std::move(message), ErrorKind::Other, static_cast<int>(code));
}

Result<std::string> runningProgramPath() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return fail(callFailed("GetModuleFileNameW", ::GetLastError()));
    if (n < buf.size()) return fromWide(buf.data(), n);
    if (buf.size() >= kMaxPath) return fail("GetModuleFileNameW: 程序路径过长");
    buf.resize(buf.size() * 2);
  }
}

}  // namespace velora::win32

#endif  // _WIN32
