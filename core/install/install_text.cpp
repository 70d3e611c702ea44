#include "core/install/install_text.h"

#include "core/util/strings.h"

namespace velora {

std::string caseFoldKey(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) appendUtf8(out, simpleFold(decodeUtf8(s, i)));
  return out;
}

bool containsFold(std::string_view s, std::string_view part) { return contains(caseFoldKey(s), caseFoldKey(part)); }

std::string cutWithEllipsis(std::string_view s, size_t maxBytes) {
  if (s.size() <= maxBytes) return std::string(s);
  size_t cut = maxBytes;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return std::string(s.substr(0, cut)) + "...";
}

size_t characterCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) decodeUtf8(s, i);
  return n;
}

}  // namespace velora
