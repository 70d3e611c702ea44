#include "core/install/driver_match.h"

#include <algorithm>
#include <array>
#include <set>

#include "core/install/install_text.h"
#include "core/util/strings.h"

namespace velora {
namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

std::string_view withoutBomTrimmed(std::string_view s) {
  if (s.starts_with(kUtf8Bom)) s.remove_prefix(kUtf8Bom.size());
  return trimSpace(s);
}

// A name that contains the model or is contained in it; empty names never match.
bool overlaps(std::string_view name, const std::string& foldedModel) {
  const std::string n = caseFoldKey(trimSpace(name));
  if (n.empty()) return false;
  return contains(n, foldedModel) || contains(foldedModel, n);
}

}  // namespace

DriverNameVersion splitDriverNameVersion(std::string_view entry) {
  const std::string_view e = withoutBomTrimmed(entry);
  const size_t last = e.rfind(',');
  if (last != std::string_view::npos && last > 0) {
    const size_t prev = e.rfind(',', last - 1);
    if (prev != std::string_view::npos && prev > 0) {
      const auto version = parseInt(trimSpace(e.substr(prev + 1, last - prev - 1)));
      const bool fits = version && *version >= -2147483647LL && *version <= 2147483647LL;
      return DriverNameVersion{trimmed(e.substr(0, prev)), fits ? static_cast<int>(*version) : 0};
    }
  }
  return DriverNameVersion{std::string(e), 0};
}

DriverList parseDriverList(const std::vector<std::string>& entries) {
  DriverList out;
  std::set<std::string> taken;
  for (const auto& raw : entries) {
    const std::string_view entry = withoutBomTrimmed(raw);
    if (entry.empty() || equalFold(entry, "Name")) continue;
    DriverNameVersion nv = splitDriverNameVersion(entry);
    if (nv.name.empty() || !taken.insert(nv.name).second) continue;
    if (nv.version > 0) out.versions[caseFoldKey(nv.name)] = nv.version;
    out.names.push_back(std::move(nv.name));
  }
  return out;
}

std::vector<std::string> driverEntriesFromJoined(std::string_view text) {
  const std::string_view t = withoutBomTrimmed(text);
  if (t.empty()) return {};
  return split(t, "||");
}

std::vector<std::string> driverEntriesFromLines(std::string_view text) {
  std::vector<std::string> out;
  for (const auto& line : split(text, "\n")) {
    const std::string_view l = trimSpace(line);
    if (l.empty() || equalFold(l, "Name")) continue;
    out.emplace_back(l);
  }
  return out;
}

bool isVirtualDriverName(std::string_view name) {
  static constexpr std::array<std::string_view, 10> kMarks = {
      "xps", "pdf", "fax", "imagesetter", "point and print", "easy print", "ipp", "universal print",
      "virtual print", "class driver"};
  const std::string n = caseFoldKey(name);
  return std::any_of(kMarks.begin(), kMarks.end(), [&n](std::string_view m) { return contains(n, m); });
}

std::vector<std::string> offeredDriverNames(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  std::copy_if(names.begin(), names.end(), std::back_inserter(out), [](const std::string& n) { return !isVirtualDriverName(n); });
  return out;
}

std::string resolveInstalledDriverName(std::string_view model, const std::vector<std::string>& names) {
  const std::string_view m = trimSpace(model);
  if (m.empty()) return {};
  for (const auto& name : names) {
    if (equalFold(trimSpace(name), m)) return trimmed(name);
  }
  const std::string folded = caseFoldKey(m);
  const std::string* only = nullptr;
  for (const auto& name : names) {
    if (!overlaps(name, folded)) continue;
    if (only != nullptr) return {};
    only = &name;
  }
  return only != nullptr ? trimmed(*only) : std::string();
}

std::string findInstalledDriverForModel(std::string_view model, const std::vector<std::string>& names) {
  if (std::string resolved = resolveInstalledDriverName(model, names); !resolved.empty()) return resolved;
  const std::string_view m = trimSpace(model);
  if (m.empty()) return {};
  const std::string folded = caseFoldKey(m);
  for (const auto& name : names) {
    if (overlaps(name, folded)) return trimmed(name);
  }
  return {};
}

int driverVersion(const DriverList& list, std::string_view name) {
  const auto it = list.versions.find(caseFoldKey(trimSpace(name)));
  return it == list.versions.end() ? 0 : it->second;
}

}  // namespace velora
