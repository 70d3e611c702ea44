#include "core/printing/readers.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

namespace velora {
namespace {

// fopen takes the ANSI code page on Windows, which cannot name a folder such
// as C:\Users\张三; the wide call with the converted path can.
std::FILE* openForReading(const std::string& path) {
#ifdef _WIN32
  const std::filesystem::path p(reinterpret_cast<const char8_t*>(path.c_str()));
  return ::_wfopen(p.c_str(), L"rb");
#else
  // "e": the descriptor must not leak into the programs the node runs.
  return std::fopen(path.c_str(), "rbe");
#endif
}

}  // namespace

void FileReader::Closer::operator()(std::FILE* f) const {
  if (f != nullptr) std::fclose(f);
}

FileReader::FileReader(std::unique_ptr<std::FILE, Closer> file, std::string path)
    : file_(std::move(file)), path_(std::move(path)) {}

Result<FileReader> FileReader::open(const std::string& path) {
  errno = 0;
  std::unique_ptr<std::FILE, Closer> f(openForReading(path));
  if (!f) return fail(systemError(errno != 0 ? errno : EIO, "open " + path));
  return FileReader(std::move(f), path);
}

ReadResult FileReader::read(std::span<char> buffer) {
  ReadResult r;
  if (buffer.empty()) return r;
  errno = 0;
  r.n = std::fread(buffer.data(), 1, buffer.size(), file_.get());
  if (r.n == buffer.size()) return r;
  if (std::ferror(file_.get()) != 0) {
    r.error = systemError(errno != 0 ? errno : EIO, "read " + path_);
  } else {
    r.eof = true;
  }
  return r;
}

ReadResult StringReader::read(std::span<char> buffer) {
  ReadResult r;
  r.n = std::min(buffer.size(), data_.size() - pos_);
  if (r.n > 0) std::memcpy(buffer.data(), data_.data() + pos_, r.n);
  pos_ += r.n;
  r.eof = pos_ == data_.size();
  return r;
}

}  // namespace velora
