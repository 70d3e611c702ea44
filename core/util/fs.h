// File helpers with errors as values. Paths are UTF-8 texts.
//
// Thread-safety: pure functions over the file system.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/util/error.h"

namespace velora {

// The whole file; an Error of kind NotFound when it does not exist.
[[nodiscard]] Result<std::string> readFile(const std::string& path);

struct FileTail {
  std::string data;
  bool cut = false;  // the file holds more before data
};
// At most the last maxBytes of the file (what grows at its end is not read).
[[nodiscard]] Result<FileTail> readFileTail(const std::string& path, uint64_t maxBytes);
// Writes path + ".tmp" (mode 0644), flushes it to the disk and renames it over
// path. On a failed write the temporary file is removed; on a failed rename
// it stays (as the node's file rules ask).
[[nodiscard]] Status writeFileAtomic(const std::string& path, std::string_view data);
// Plain write (create or truncate, 0644), flushed.
[[nodiscard]] Status writeFile(const std::string& path, std::string_view data);
// Creates the folder with all missing parents (0755).
[[nodiscard]] Status makeDirs(const std::string& path);
bool fileExists(const std::string& path);
std::string joinPath(const std::string& a, const std::string& b);
std::string baseName(const std::string& path);
std::string dirName(const std::string& path);
bool isAbsolutePath(const std::string& path);

}  // namespace velora
