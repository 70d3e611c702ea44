// The Web UI files built into the program (generated from frontend/dist).
#pragma once

#include <cstddef>
#include <span>

namespace velora::webui {

struct EmbeddedFile {
  const char* path;  // "/index.html", "/assets/..."
  const unsigned char* data;
  std::size_t size;
};

std::span<const EmbeddedFile> files();

}  // namespace velora::webui
