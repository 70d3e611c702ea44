#ifdef _WIN32

// clang-format off
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>
#include <shobjidl.h>
// clang-format on

#include <cstring>
#include <vector>

#include "core/util/format.h"
#include "platform/windows/win32/desktop_shell.h"

namespace velora::win32 {

namespace {

constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
// GetModuleFileNameW truncates silently; paths beyond this are not Windows paths.
constexpr DWORD kMaxPath = 32768;
constexpr int kShellFolderUnits = 512;

Error callFailed(const char* call, DWORD code) {
  return Error(sprintf("%s 失败，错误码 %d", call, static_cast<unsigned long>(code)), ErrorKind::Other,
               static_cast<int>(code));
}

// Invalid UTF-8 becomes U+FFFD; only a zero character cannot be passed on.
Result<std::wstring> wide(const std::string& s) {
  if (s.find('\0') != std::string::npos) return fail("文本中含有零字符，无法传给系统");
  if (s.empty()) return std::wstring();
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  if (n <= 0) return fail(callFailed("MultiByteToWideChar", ::GetLastError()));
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string narrow(const wchar_t* w, size_t units) {
  if (units == 0) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w, static_cast<int>(units), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w, static_cast<int>(units), out.data(), n, nullptr, nullptr);
  return out;
}

std::string hresultText(const char* what, HRESULT hr) {
  return sprintf("%s: 0x%x", what, static_cast<unsigned long>(static_cast<uint32_t>(hr)));
}

class RegKey {
 public:
  RegKey() = default;
  ~RegKey() {
    if (key_ != nullptr) ::RegCloseKey(key_);
  }
  RegKey(const RegKey&) = delete;
  RegKey& operator=(const RegKey&) = delete;
  HKEY* out() { return &key_; }
  [[nodiscard]] HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

// COM for the duration of one call, released only when this call took it.
class ComScope {
 public:
  ComScope() : hr_(::CoInitialize(nullptr)) {}
  ~ComScope() {
    if (SUCCEEDED(hr_)) ::CoUninitialize();
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;

 private:
  HRESULT hr_;
};

template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ~ComPtr() {
    if (p_ != nullptr) p_->Release();
  }
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  void** out() { return reinterpret_cast<void**>(&p_); }
  T* operator->() const { return p_; }

 private:
  T* p_ = nullptr;
};

// Global memory handed to the clipboard; freed here unless the clipboard took it.
class GlobalMemory {
 public:
  explicit GlobalMemory(size_t size) : h_(::GlobalAlloc(GMEM_MOVEABLE, size)) {}
  ~GlobalMemory() {
    if (h_ != nullptr) ::GlobalFree(h_);
  }
  GlobalMemory(const GlobalMemory&) = delete;
  GlobalMemory& operator=(const GlobalMemory&) = delete;
  [[nodiscard]] HGLOBAL get() const { return h_; }
  void release() { h_ = nullptr; }

 private:
  HGLOBAL h_;
};

class SystemDesktopShell final : public DesktopShell {
 public:
  Result<std::string> programPath() override {
    std::vector<wchar_t> buf(MAX_PATH);
    for (;;) {
      const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
      if (n == 0) return fail(callFailed("GetModuleFileNameW", ::GetLastError()));
      if (n < buf.size()) return narrow(buf.data(), n);
      if (buf.size() >= kMaxPath) return fail("GetModuleFileNameW: 程序路径过长");
      buf.resize(buf.size() * 2);
    }
  }

  std::string environment(const std::string& name) override {
    auto key = wide(name);
    if (!key) return {};
    const DWORD n = ::GetEnvironmentVariableW(key->c_str(), nullptr, 0);
    if (n == 0) return {};
    std::vector<wchar_t> buf(n);
    const DWORD got = ::GetEnvironmentVariableW(key->c_str(), buf.data(), n);
    if (got == 0 || got >= n) return {};
    return narrow(buf.data(), got);
  }

  bool isDirectory(const std::string& path) override {
    auto p = wide(path);
    if (!p) return false;
    const DWORD attrs = ::GetFileAttributesW(p->c_str());
    return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
  }

  Status fileExists(const std::string& path) override {
    auto p = wide(path);
    if (!p) return fail(p.error());
    if (::GetFileAttributesW(p->c_str()) == INVALID_FILE_ATTRIBUTES) {
      return fail(callFailed(sprintf("GetFileAttributes %s", path).c_str(), ::GetLastError()));
    }
    return {};
  }

  Status setRunValue(const std::string& name, const std::string& data) override {
    auto n = wide(name);
    if (!n) return fail(n.error());
    auto d = wide(data);
    if (!d) return fail(d.error());
    RegKey key;
    LONG rc = ::RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, key.out(), nullptr);
    if (rc != ERROR_SUCCESS) return fail(callFailed("RegCreateKeyEx", static_cast<DWORD>(rc)));
    const DWORD bytes = static_cast<DWORD>((d->size() + 1) * sizeof(wchar_t));
    rc = ::RegSetValueExW(key.get(), n->c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(d->c_str()), bytes);
    if (rc != ERROR_SUCCESS) return fail(callFailed("RegSetValueEx", static_cast<DWORD>(rc)));
    return {};
  }

  Status deleteRunValue(const std::string& name) override {
    auto n = wide(name);
    if (!n) return fail(n.error());
    RegKey key;
    LONG rc = ::RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_SET_VALUE, key.out());
    if (rc == ERROR_FILE_NOT_FOUND) return {};
    if (rc != ERROR_SUCCESS) return fail(callFailed("RegOpenKeyEx", static_cast<DWORD>(rc)));
    rc = ::RegDeleteValueW(key.get(), n->c_str());
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) {
      return fail(callFailed("RegDeleteValue", static_cast<DWORD>(rc)));
    }
    return {};
  }

  Result<std::string> desktopFolder() override {
    wchar_t buf[kShellFolderUnits] = {};
    const HRESULT hr = ::SHGetFolderPathW(nullptr, CSIDL_DESKTOPDIRECTORY, nullptr, SHGFP_TYPE_CURRENT, buf);
    if (hr != S_OK) return fail(hresultText("SHGetFolderPath failed", hr));
    return narrow(buf, std::wcslen(buf));
  }

  Status createShellLink(const std::string& lnkPath, const std::string& target, const std::string& workDir) override {
    auto lnk = wide(lnkPath);
    if (!lnk) return fail(lnk.error());
    auto tgt = wide(target);
    if (!tgt) return fail(tgt.error());
    auto dir = wide(workDir);
    if (!dir) return fail(dir.error());
    ComScope com;
    ComPtr<IShellLinkW> link;
    HRESULT hr = ::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW, link.out());
    if (FAILED(hr)) return fail(hresultText("创建快捷方式对象失败", hr));
    hr = link->SetPath(tgt->c_str());
    if (FAILED(hr)) return fail(hresultText("设置快捷方式目标失败", hr));
    (void)link->SetWorkingDirectory(dir->c_str());
    (void)link->SetIconLocation(tgt->c_str(), 0);
    ComPtr<IPersistFile> file;
    hr = link->QueryInterface(IID_IPersistFile, file.out());
    if (FAILED(hr)) return fail(hresultText("获取保存接口失败", hr));
    hr = file->Save(lnk->c_str(), TRUE);
    if (FAILED(hr)) return fail(hresultText("保存快捷方式失败", hr));
    return {};
  }

  Status shellExecute(const std::string& operation, const std::string& file) override {
    auto op = wide(operation);
    if (!op) return fail(op.error());
    auto f = wide(file);
    if (!f) return fail(f.error());
    const auto rc = reinterpret_cast<INT_PTR>(
        ::ShellExecuteW(nullptr, op->c_str(), f->c_str(), nullptr, nullptr, SW_SHOWNOACTIVATE));
    if (rc > 32) return {};
    return fail(Error(sprintf("ShellExecute 失败，错误码 %d", static_cast<long long>(rc)), ErrorKind::Other,
                      static_cast<int>(rc)));
  }

  Status setClipboardText(const std::string& text) override {
    auto w = wide(text);
    if (!w) return fail(w.error());
    const size_t bytes = (w->size() + 1) * sizeof(wchar_t);
    GlobalMemory mem(bytes);
    if (mem.get() == nullptr) return fail("GlobalAlloc 失败");
    void* dst = ::GlobalLock(mem.get());
    if (dst == nullptr) return fail("GlobalLock 失败");
    std::memcpy(dst, w->c_str(), bytes);
    ::GlobalUnlock(mem.get());
    if (!::OpenClipboard(nullptr)) return fail("OpenClipboard 失败");
    ::EmptyClipboard();
    // From here the clipboard owns the memory, unless it refused it.
    if (::SetClipboardData(CF_UNICODETEXT, mem.get()) != nullptr) mem.release();
    ::CloseClipboard();
    return {};
  }
};

}  // namespace

std::unique_ptr<DesktopShell> systemDesktopShell() { return std::make_unique<SystemDesktopShell>(); }

}  // namespace velora::win32

#endif  // _WIN32
