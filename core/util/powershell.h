// Outside text placed into a PowerShell script. A single-quoted literal is
// the one PowerShell form in which nothing is expanded or evaluated; its
// only special characters are the quote characters themselves, which stand
// for themselves when doubled.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace velora {

// `text` as a single-quoted PowerShell literal, quotes included. PowerShell
// also closes such a literal with the typographic single quotes U+2018,
// U+2019, U+201A and U+201B, so those are doubled as well as the ASCII one.
[[nodiscard]] std::string powerShellLiteral(std::string_view text);

}  // namespace velora
