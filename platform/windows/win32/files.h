// The node's thin facade over the file and environment calls of kernel32
// that the Windows print system needs: environment variables, whether a
// path is a folder or a file, a folder's entries and the removal of one
// file. The Windows build uses the wide calls (files_win32.cpp), so every
// path is UTF-8 here whatever the ANSI code page; tests use a double.
// A failure is an Error with the system's text and the Windows error code.
//
// Thread-safety: safe to call from any thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/util/error.h"

namespace velora::win32 {

struct FolderEntry {
  std::string name;
  bool isFolder = false;
};

class Files {
 public:
  virtual ~Files() = default;
  // GetEnvironmentVariableW; empty when it is not set.
  [[nodiscard]] virtual std::string environment(const std::string& name) = 0;
  // GetFileAttributesW: the path exists and is a folder, or is not one.
  [[nodiscard]] virtual bool isFolder(const std::string& path) = 0;
  [[nodiscard]] virtual bool isFile(const std::string& path) = 0;
  // FindFirstFileW/FindNextFileW over path\*, without "." and "..".
  [[nodiscard]] virtual Result<std::vector<FolderEntry>> listFolder(const std::string& path) = 0;
  // DeleteFileW.
  [[nodiscard]] virtual Status deleteFile(const std::string& path) = 0;
};

#ifdef _WIN32
// The facade backed by kernel32.
[[nodiscard]] std::unique_ptr<Files> systemFiles();
#endif

}  // namespace velora::win32
