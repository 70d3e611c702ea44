// Errors of the Win32 facades as the node shows them. A facade's Error
// holds the system's text and the Windows error code apart; the messages
// of the print system name both, so that a user's report says which error
// Windows gave even when its text is translated.
//
// Thread-safety: pure functions.
#pragma once

#include <string_view>

#include "core/util/error.h"

namespace velora {

// "<text>（错误码 <code>）" when the error carries a code, else its text;
// the facade's error stays the cause, kind and code are kept.
[[nodiscard]] Error withWindowsCode(const Error& e);

// A name that cannot be handed to a wide-character call (it holds a NUL).
[[nodiscard]] bool convertibleToWide(std::string_view text);
[[nodiscard]] Error notConvertibleToWide();

}  // namespace velora
