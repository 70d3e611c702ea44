#include "core/util/fs.h"

#include <algorithm>
#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace velora {
namespace {

namespace stdfs = std::filesystem;

stdfs::path toPath(const std::string& p) { return stdfs::path(reinterpret_cast<const char8_t*>(p.c_str())); }

// fopen takes the ANSI code page on Windows, which cannot name a folder
// such as C:\Users\张三; the wide call with the converted path can.
std::FILE* openFile(const std::string& path, const char* mode) {
#ifdef _WIN32
  const std::wstring wmode(mode, mode + std::char_traits<char>::length(mode));
  return ::_wfopen(toPath(path).c_str(), wmode.c_str());
#else
  return std::fopen(path.c_str(), mode);
#endif
}

Error fromErrorCode(const std::error_code& ec, const std::string& context) {
  return systemError(ec.value(), context);
}

Status writeAndSync(const std::string& path, std::string_view data) {
#ifdef _WIN32
  std::FILE* f = openFile(path, "wb");
  if (f == nullptr) return fail(systemError(errno, "open " + path));
  const bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size() && std::fflush(f) == 0 &&
                  _commit(_fileno(f)) == 0;
  const int err = errno;
  std::fclose(f);
  if (!ok) return fail(systemError(err, "write " + path));
  return {};
#else
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(systemError(errno, "open " + path));
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return fail(systemError(err, "write " + path));
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(systemError(err, "sync " + path));
  }
  if (::close(fd) != 0) return fail(systemError(errno, "close " + path));
  return {};
#endif
}

enum class OpenHow { CreateNew, AppendExisting, Append };

// Opens a file descriptor for writing the way `how` says; -1 and errno on failure.
int openForWrite(const std::string& path, OpenHow how) {
#ifdef _WIN32
  int flags = _O_WRONLY | _O_BINARY;
  if (how == OpenHow::CreateNew) flags |= _O_CREAT | _O_EXCL;
  if (how == OpenHow::AppendExisting) flags |= _O_APPEND;
  if (how == OpenHow::Append) flags |= _O_APPEND | _O_CREAT;
  return ::_wopen(toPath(path).c_str(), flags, _S_IREAD | _S_IWRITE);
#else
  int flags = O_WRONLY | O_CLOEXEC;
  if (how == OpenHow::CreateNew) flags |= O_CREAT | O_EXCL;
  if (how == OpenHow::AppendExisting) flags |= O_APPEND;
  if (how == OpenHow::Append) flags |= O_APPEND | O_CREAT;
  return ::open(path.c_str(), flags, 0644);
#endif
}

// Writes all of data to fd and closes it; false when any of it failed.
bool writeAllAndClose(int fd, std::string_view data) {
  bool ok = true;
  size_t done = 0;
  while (ok && done < data.size()) {
#ifdef _WIN32
    const int n = ::_write(fd, data.data() + done, static_cast<unsigned>(std::min<size_t>(data.size() - done, 1 << 30)));
#else
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
#endif
    if (n <= 0) ok = false;
    else done += static_cast<size_t>(n);
  }
#ifdef _WIN32
  if (::_close(fd) != 0) ok = false;
#else
  if (::close(fd) != 0) ok = false;
#endif
  return ok;
}

Result<bool> writeOpened(const std::string& path, OpenHow how, std::string_view data) {
  const int fd = openForWrite(path, how);
  if (fd < 0) return fail(systemError(errno, "open " + path));
  return writeAllAndClose(fd, data);
}

}  // namespace

Result<std::string> readFile(const std::string& path) {
  std::FILE* f = openFile(path, "rb");
  if (f == nullptr) return fail(systemError(errno, "open " + path));
  std::string out;
  char buf[65536];
  for (;;) {
    const size_t n = std::fread(buf, 1, sizeof buf, f);
    out.append(buf, n);
    if (n < sizeof buf) break;
  }
  const bool bad = std::ferror(f) != 0;
  const int err = errno;
  std::fclose(f);
  if (bad) return fail(systemError(err, "read " + path));
  return out;
}

Result<FileTail> readFileTail(const std::string& path, uint64_t maxBytes) {
  std::FILE* f = openFile(path, "rb");
  if (f == nullptr) return fail(systemError(errno, "open " + path));
  FileTail tail;
#ifdef _WIN32
  const bool sought = _fseeki64(f, 0, SEEK_END) == 0;
  const int64_t size = sought ? _ftelli64(f) : -1;
#else
  const bool sought = ::fseeko(f, 0, SEEK_END) == 0;
  const int64_t size = sought ? static_cast<int64_t>(::ftello(f)) : -1;
#endif
  if (size < 0) {
    const int err = errno;
    std::fclose(f);
    return fail(systemError(err, "seek " + path));
  }
  const int64_t start = static_cast<uint64_t>(size) > maxBytes ? size - static_cast<int64_t>(maxBytes) : 0;
#ifdef _WIN32
  const bool placed = _fseeki64(f, start, SEEK_SET) == 0;
#else
  const bool placed = ::fseeko(f, static_cast<off_t>(start), SEEK_SET) == 0;
#endif
  if (!placed) {
    const int err = errno;
    std::fclose(f);
    return fail(systemError(err, "seek " + path));
  }
  tail.cut = start > 0;
  tail.data.reserve(static_cast<size_t>(size - start));
  char buf[65536];
  while (tail.data.size() < maxBytes) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buf, maxBytes - tail.data.size()));
    const size_t n = std::fread(buf, 1, want, f);
    tail.data.append(buf, n);
    if (n < want) break;
  }
  const bool bad = std::ferror(f) != 0;
  const int err = errno;
  std::fclose(f);
  if (bad) return fail(systemError(err, "read " + path));
  return tail;
}

Status writeFile(const std::string& path, std::string_view data) { return writeAndSync(path, data); }

Status writeFileAtomic(const std::string& path, std::string_view data) {
  const std::string tmp = path + ".tmp";
  if (auto st = writeAndSync(tmp, data); !st) {
    std::error_code ignored;
    stdfs::remove(toPath(tmp), ignored);
    return st;
  }
  std::error_code ec;
  stdfs::rename(toPath(tmp), toPath(path), ec);
  if (ec) return fail(fromErrorCode(ec, "rename " + tmp));
  return {};
}

Status makeDirs(const std::string& path) {
  std::error_code ec;
  stdfs::create_directories(toPath(path), ec);
  if (ec) return fail(fromErrorCode(ec, "mkdir " + path));
  return {};
}

bool fileExists(const std::string& path) {
  std::error_code ec;
  return stdfs::exists(toPath(path), ec);
}

Result<bool> createNewFile(const std::string& path, std::string_view data) {
  return writeOpened(path, OpenHow::CreateNew, data);
}

Result<bool> appendExistingFile(const std::string& path, std::string_view data) {
  return writeOpened(path, OpenHow::AppendExisting, data);
}

Result<bool> appendFile(const std::string& path, std::string_view data) {
  return writeOpened(path, OpenHow::Append, data);
}

Result<std::vector<DirEntry>> listDir(const std::string& path) {
  std::error_code ec;
  stdfs::directory_iterator it(toPath(path), ec);
  if (ec) return fail(fromErrorCode(ec, "open " + path));
  std::vector<DirEntry> out;
  for (; !ec && it != stdfs::directory_iterator(); it.increment(ec)) {
    std::error_code typeEc;
    const stdfs::file_status st = it->symlink_status(typeEc);
    if (typeEc) continue;
    const std::u8string name = it->path().filename().u8string();
    out.push_back(DirEntry{std::string(name.begin(), name.end()), stdfs::is_directory(st)});
  }
  if (ec) return fail(fromErrorCode(ec, "read " + path));
  return out;
}

std::string joinPath(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  const char last = a.back();
#ifdef _WIN32
  if (last == '/' || last == '\\') return a + b;
  return a + "\\" + b;
#else
  if (last == '/') return a + b;
  return a + "/" + b;
#endif
}

std::string baseName(const std::string& path) {
  const auto pos = path.find_last_of("/\\");
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

std::string dirName(const std::string& path) {
  const auto pos = path.find_last_of("/\\");
  if (pos == std::string::npos) return ".";
  if (pos == 0) return path.substr(0, 1);
  return path.substr(0, pos);
}

bool isAbsolutePath(const std::string& path) { return toPath(path).is_absolute(); }

}  // namespace velora
