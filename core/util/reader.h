// A byte source read in chunks, like a socket or a file. One call may
// deliver bytes and report the end or an error at the same time; callers
// use the bytes first.
//
// Thread-safety: a reader belongs to the one task that reads it.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "core/util/error.h"

namespace velora {

struct ReadResult {
  size_t n = 0;      // bytes placed at the start of the buffer
  bool eof = false;  // the source has no more bytes
  std::optional<Error> error;
};

class Reader {
 public:
  virtual ~Reader() = default;
  virtual ReadResult read(std::span<char> buffer) = 0;
};

}  // namespace velora
