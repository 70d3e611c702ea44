#include "core/util/powershell.h"

#include "core/util/strings.h"

namespace velora {
namespace {

bool isSingleQuote(char32_t cp) { return cp == U'\'' || (cp >= 0x2018 && cp <= 0x201B); }

}  // namespace

std::string powerShellLiteral(std::string_view text) {
  std::string out = "'";
  out.reserve(text.size() + 2);
  for (size_t i = 0; i < text.size();) {
    const size_t start = i;
    const char32_t cp = decodeUtf8(text, i);
    const std::string_view unit = text.substr(start, i - start);
    out += unit;
    if (isSingleQuote(cp)) out += unit;
  }
  out += '\'';
  return out;
}

}  // namespace velora
