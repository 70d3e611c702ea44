#include "core/install/driver_package.h"

#include <algorithm>
#include <set>

#include "core/install/inf_parser.h"
#include "core/install/install_text.h"
#include "core/util/file.h"
#include "core/util/strings.h"

namespace velora {
namespace {

bool hasExtension(std::string_view path, std::initializer_list<std::string_view> extensions) {
  const size_t slash = path.find_last_of("/\\");
  const size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return false;
  const std::string_view ext = path.substr(dot);
  return std::any_of(extensions.begin(), extensions.end(), [ext](std::string_view e) { return equalFold(ext, e); });
}

void walk(const std::string& dir, std::initializer_list<std::string_view> extensions, std::vector<std::string>& out) {
  auto entries = listDir(dir);
  if (!entries) return;
  std::sort(entries->begin(), entries->end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  for (const auto& e : *entries) {
    const std::string path = joinPath(dir, e.name);
    if (e.isDir) {
      walk(path, extensions, out);
    } else if (hasExtension(path, extensions)) {
      out.push_back(path);
    }
  }
}

}  // namespace

std::vector<std::string> findPackageFiles(const std::string& dir, std::initializer_list<std::string_view> extensions) {
  std::vector<std::string> out;
  walk(dir, extensions, out);
  return out;
}

std::vector<std::string> findInfFiles(const std::string& dir) { return findPackageFiles(dir, {".inf"}); }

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
