#include "desktop/tray_icons.h"

#include "desktop/icon_files.h"

namespace velora {
namespace {

std::string_view iconFile(std::string_view path) {
  for (const auto& f : icons::files()) {
    if (path == f.path) return {reinterpret_cast<const char*>(f.data), f.size};
  }
  return {};
}

}  // namespace

std::map<std::string, std::string> trayIcons() {
  const std::string normal(iconFile("/velora.ico"));
  const std::string alert(iconFile("/velora-alert.ico"));
  return {{"normal", normal}, {"busy", alert}, {"fault", alert}};
}

std::string_view appIconPng() { return iconFile("/velora-256.png"); }

}  // namespace velora
