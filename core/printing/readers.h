// Readers over the byte sources the node prints from: a file (queued jobs)
// and a text held in memory (tests, and data the node already holds whole).
//
// Thread-safety: a reader belongs to the one task that reads it.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "core/util/error.h"
#include "core/util/reader.h"

namespace velora {

// Reads a file from its start. The file stays open until the reader is
// destroyed.
class FileReader final : public Reader {
 public:
  // Opens `path` (UTF-8, also on Windows) for reading; the error is the
  // system's, of kind NotFound when the file does not exist.
  [[nodiscard]] static Result<FileReader> open(const std::string& path);

  FileReader(FileReader&&) noexcept = default;
  FileReader& operator=(FileReader&&) noexcept = default;

  // Delivers what one fread gives; the end of the file is reported together
  // with the last bytes when the buffer was not filled.
  ReadResult read(std::span<char> buffer) override;

 private:
  struct Closer {
    void operator()(std::FILE* f) const;
  };
  FileReader(std::unique_ptr<std::FILE, Closer> file, std::string path);

  std::unique_ptr<std::FILE, Closer> file_;
  std::string path_;
};

// Reads a text held in memory; the end is reported with its last bytes.
class StringReader final : public Reader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  ReadResult read(std::span<char> buffer) override;

 private:
  std::string data_;
  size_t pos_ = 0;
};

}  // namespace velora
