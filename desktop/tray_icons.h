// The icons the desktop shells show, as built into the program (rendered
// from frontend/icon.svg by frontend/scripts/app-icon.mjs).
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace velora {

// The tray's icon states to the bytes of a whole .ico file: "normal" is the
// application icon (eight images, 16 to 256 pixels); "busy" and "fault"
// share the same artwork with a warning badge (eight images, 256 down to 16).
[[nodiscard]] std::map<std::string, std::string> trayIcons();

// The application icon as a 256-pixel PNG (window and tray icon where the
// desktop takes images rather than .ico files).
[[nodiscard]] std::string_view appIconPng();

}  // namespace velora
