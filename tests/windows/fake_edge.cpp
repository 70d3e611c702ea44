// A stand-in for msedge.exe in the Windows test run: it is found and
// started like Edge, writes how it was started to msedge.log beside
// itself, shows one top-level window and stays until that window is told
// to close (then it writes that too) or the process is ended.
//
//   msedge.log lines (UTF-8):  start <pid> <the whole command line>
//                              closed <pid>
#include <windows.h>

#include <string>

namespace {

std::wstring logPath() {
  wchar_t exe[MAX_PATH] = {};
  const DWORD n = ::GetModuleFileNameW(nullptr, exe, MAX_PATH);
  std::wstring path(exe, n);
  const auto slash = path.find_last_of(L"\\/");
  return (slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1)) + L"msedge.log";
}

void writeLine(const std::wstring& line) {
  const std::wstring text = line + L"\n";
  const int bytes = ::WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<size_t>(bytes), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), utf8.data(), bytes, nullptr, nullptr);
  // Appends atomically with other instances: each line is one write.
  HANDLE f = ::CreateFileW(logPath().c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  ::WriteFile(f, utf8.data(), static_cast<DWORD>(utf8.size()), &written, nullptr);
  ::CloseHandle(f);
}

LRESULT CALLBACK procedure(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_CLOSE) {
    writeLine(L"closed " + std::to_wstring(::GetCurrentProcessId()));
    ::DestroyWindow(hwnd);
    return 0;
  }
  if (msg == WM_DESTROY) {
    ::PostQuitMessage(0);
    return 0;
  }
  return ::DefWindowProcW(hwnd, msg, wParam, lParam);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int show) {
  writeLine(L"start " + std::to_wstring(::GetCurrentProcessId()) + L" " + ::GetCommandLineW());
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = procedure;
  wc.hInstance = instance;
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  wc.lpszClassName = L"VeloraTestEdgeStandIn";
  ::RegisterClassExW(&wc);
  HWND hwnd = ::CreateWindowExW(0, wc.lpszClassName, L"msedge stand-in", WS_OVERLAPPEDWINDOW, 80, 60, 936, 640, nullptr,
                                nullptr, instance, nullptr);
  if (hwnd == nullptr) return 3;
  ::ShowWindow(hwnd, show);
  MSG m;
  while (::GetMessageW(&m, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&m);
    ::DispatchMessageW(&m);
  }
  return 0;
}
