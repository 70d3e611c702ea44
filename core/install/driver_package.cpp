#include "core/install/driver_package.h"

#include <algorithm>
#include <set>

#include "core/install/inf_parser.h"
#include "core/install/install_text.h"
#include "core/util/file.h"
#include "core/util/strings.h"

namespace velora {
namespace {

bool hasInfExtension(std::string_view path) {
  const size_t slash = path.find_last_of("/\\");
  const size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return false;
  return equalFold(path.substr(dot), ".inf");
}

void walk(const std::string& dir, std::vector<std::string>& out) {
  auto entries = listDir(dir);
  if (!entries) return;
  std::sort(entries->begin(), entries->end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  for (const auto& e : *entries) {
    const std::string path = joinPath(dir, e.name);
    if (e.isDir) {
      walk(path, out);
    } else if (hasInfExtension(path)) {
      out.push_back(path);
    }
  }
}

}  // namespace

std::vector<std::string> findInfFiles(const std::string& dir) {
  std::vector<std::string> out;
  walk(dir, out);
  return out;
}

std::vector<std::string> packageDriverModels(const std::string& dir) {
  std::vector<std::string> models;
  std::set<std::string> seen;
  for (const auto& path : findInfFiles(dir)) {
    const auto doc = parseInfDoc(path);
    if (!doc) continue;
    for (auto& model : doc->printerModels()) {
      if (seen.insert(caseFoldKey(model)).second) models.push_back(std::move(model));
    }
  }
  return models;
}

bool containsStringFold(const std::vector<std::string>& list, std::string_view text) {
  const std::string_view want = trimSpace(text);
  return std::any_of(list.begin(), list.end(), [want](const std::string& s) { return equalFold(trimSpace(s), want); });
}

}  // namespace velora
