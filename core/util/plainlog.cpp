#include "core/util/plainlog.h"

#include <chrono>
#include <mutex>
#include <string>

#include "core/util/timefmt.h"

namespace velora::plainlog {
namespace {

std::mutex& sinkMu() {
  static std::mutex mu;
  return mu;
}
std::FILE* gOut = nullptr;

}  // namespace

void setOutput(std::FILE* file) {
  std::lock_guard lock(sinkMu());
  gOut = file;
}

bool print(std::string_view message) {
  std::string line = logLineStamp(std::chrono::system_clock::now());
  line += ' ';
  line.append(message);
  if (line.empty() || line.back() != '\n') line += '\n';
  std::lock_guard lock(sinkMu());
  std::FILE* out = gOut != nullptr ? gOut : stderr;
  const bool ok = std::fwrite(line.data(), 1, line.size(), out) == line.size();
  return std::fflush(out) == 0 && ok;
}

}  // namespace velora::plainlog
