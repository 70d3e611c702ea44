// Names of printers installed from another node: the name offered when the
// user gives none, and the characters Windows refuses in a printer name
// (backslash, slash, colon, asterisk, question mark, double quote,
// less-than, greater-than, vertical bar), refused here before anything on
// the system is touched.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "core/util/error.h"

namespace velora {

inline constexpr std::string_view kForbiddenPrinterNameChars = "\\/:*?\"<>|";

// "Velora-<address with dots as dashes>-<port>", the port 9100 when 0 or less.
std::string defaultInstallPrinterName(std::string_view ip, int port);

bool hasForbiddenPrinterNameChar(std::string_view name);

// Fails with the message that lists the forbidden characters, and for a name
// holding a control character (a zero byte would silently cut the name on
// its way to a tool, so another printer would be changed).
[[nodiscard]] Status checkInstallPrinterName(std::string_view name);

}  // namespace velora
