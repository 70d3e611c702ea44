#include "core/printing/readers.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "core/util/file.h"

namespace velora {

void FileReader::Closer::operator()(std::FILE* f) const {
  if (f != nullptr) std::fclose(f);
}

FileReader::FileReader(std::unique_ptr<std::FILE, Closer> file, std::string path)
    : file_(std::move(file)), path_(std::move(path)) {}

Result<FileReader> FileReader::open(const std::string& path) {
  errno = 0;
  std::unique_ptr<std::FILE, Closer> f(openForRead(path));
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
