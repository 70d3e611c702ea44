#ifdef _WIN32

// clang-format off
#include <windows.h>
// clang-format on

#include <vector>

#include "platform/windows/win32/files.h"
#include "platform/windows/win32/wide_win32.h"

namespace velora::win32 {

namespace {

class FindHandle {
 public:
  explicit FindHandle(HANDLE h) : h_(h) {}
  ~FindHandle() {
    if (h_ != INVALID_HANDLE_VALUE) ::FindClose(h_);
  }
  FindHandle(const FindHandle&) = delete;
  FindHandle& operator=(const FindHandle&) = delete;
  [[nodiscard]] HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

DWORD attributesOf(const std::string& path) {
  auto wpath = toWide(path);
  if (!wpath) return INVALID_FILE_ATTRIBUTES;
  return ::GetFileAttributesW(wpath->c_str());
}

class SystemFiles final : public Files {
 public:
  std::string environment(const std::string& name) override {
    auto wname = toWide(name);
    if (!wname) return {};
    const DWORD n = ::GetEnvironmentVariableW(wname->c_str(), nullptr, 0);
    if (n == 0) return {};
    std::vector<wchar_t> buf(n);
    const DWORD got = ::GetEnvironmentVariableW(wname->c_str(), buf.data(), n);
    if (got == 0 || got >= n) return {};
    return fromWide(buf.data(), got);
  }

  bool isFolder(const std::string& path) override {
    const DWORD a = attributesOf(path);
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
  }

  bool isFile(const std::string& path) override {
    const DWORD a = attributesOf(path);
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
  }

  Result<std::vector<FolderEntry>> listFolder(const std::string& path) override {
    std::string pattern = path;
    if (!pattern.empty() && pattern.back() != '\\' && pattern.back() != '/') pattern += '\\';
    pattern += '*';
    auto wpattern = toWide(pattern);
    if (!wpattern) return fail(wpattern.error());
    WIN32_FIND_DATAW data{};
    const FindHandle find(::FindFirstFileW(wpattern->c_str(), &data));
    if (find.get() == INVALID_HANDLE_VALUE) {
      const Error e = lastWindowsError();
      // A drive's root lists no "." and "..", so an empty one finds nothing.
      if (e.code() == ERROR_FILE_NOT_FOUND && isFolder(path)) return std::vector<FolderEntry>{};
      return fail(e);
    }
    std::vector<FolderEntry> out;
    do {
      const std::string name = fromWideField(data.cFileName, MAX_PATH);
      if (name == "." || name == "..") continue;
      out.push_back({name, (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0});
    } while (::FindNextFileW(find.get(), &data));
    if (const DWORD rc = ::GetLastError(); rc != ERROR_NO_MORE_FILES) return fail(windowsError(rc));
    return out;
  }

  Status deleteFile(const std::string& path) override {
    auto wpath = toWide(path);
    if (!wpath) return fail(wpath.error());
    if (!::DeleteFileW(wpath->c_str())) return fail(lastWindowsError());
    return {};
  }
};

}  // namespace

std::unique_ptr<Files> systemFiles() { return std::make_unique<SystemFiles>(); }

}  // namespace velora::win32

#endif  // _WIN32
