// The program's icons built into it (generated from desktop/icons).
#pragma once

#include <cstddef>
#include <span>

namespace velora::icons {

struct EmbeddedFile {
  const char* path;  // "/velora.ico", ...
  const unsigned char* data;
  std::size_t size;
};

std::span<const EmbeddedFile> files();

}  // namespace velora::icons
