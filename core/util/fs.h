// File helpers with errors as values. Paths are UTF-8 texts.
//
// Thread-safety: pure functions over the file system.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

// Creates path only when nothing has that name (an Error of kind Exists
// otherwise) and writes data into it. The answer says whether all of data
// was written: once the file is made, a failed write is no longer an error
// and the file stays.
[[nodiscard]] Result<bool> createNewFile(const std::string& path, std::string_view data);
// Appends data to an existing file and never creates one (an Error of kind
// NotFound when it is missing). The answer says whether all was written.
[[nodiscard]] Result<bool> appendExistingFile(const std::string& path, std::string_view data);
// Appends data with one write, creating the file (0644) when missing. The
// answer says whether all was written.
[[nodiscard]] Result<bool> appendFile(const std::string& path, std::string_view data);

// One entry of a folder listing. A symbolic link is reported as what it is,
// not as what it points to, so a walk over listings never follows one.
struct DirEntry {
  std::string name;
  bool isDir = false;
};
// The entries of a folder, in no particular order, without "." and "..".
// An entry whose type cannot be read is left out.
[[nodiscard]] Result<std::vector<DirEntry>> listDir(const std::string& path);
std::string joinPath(const std::string& a, const std::string& b);
std::string baseName(const std::string& path);
std::string dirName(const std::string& path);
bool isAbsolutePath(const std::string& path);

}  // namespace velora
