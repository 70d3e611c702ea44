#include "core/util/textcodec.h"

#include <cerrno>
#include <cstdint>
#include <vector>

#include "core/util/strings.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <iconv.h>
#endif

namespace velora {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes UTF-16 units up to the first zero unit.
std::string unitsToUtf8(const std::vector<char16_t>& units) {
  std::string out;
  out.reserve(units.size());
  for (size_t i = 0; i < units.size(); ++i) {
    const char16_t u = units[i];
    if (u == 0) break;
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      appendUtf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      appendUtf8(out, kReplacement);
    } else {
      appendUtf8(out, u);
    }
  }
  return out;
}

#ifdef _WIN32

std::string convertGbk(std::string_view bytes) {
  constexpr UINT kCodePage936 = 936;
  const int size = static_cast<int>(bytes.size());
  const int need = ::MultiByteToWideChar(kCodePage936, 0, bytes.data(), size, nullptr, 0);
  if (need <= 0) return std::string(bytes);
  std::vector<wchar_t> wide(static_cast<size_t>(need));
  const int got = ::MultiByteToWideChar(kCodePage936, 0, bytes.data(), size, wide.data(), need);
  if (got <= 0) return std::string(bytes);
  return unitsToUtf8(std::vector<char16_t>(wide.begin(), wide.begin() + got));
}

#else

std::string untilZero(std::string text) {
  const size_t zero = text.find('\0');
  if (zero != std::string::npos) text.resize(zero);
  return text;
}

class Iconv {
 public:
  Iconv() : cd_(::iconv_open("UTF-8", "CP936")) {}
  ~Iconv() {
    if (ok()) ::iconv_close(cd_);
  }
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;
  [[nodiscard]] bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  [[nodiscard]] iconv_t get() const { return cd_; }

 private:
  iconv_t cd_;
};

std::string convertGbk(std::string_view bytes) {
  Iconv cd;
  if (!cd.ok()) return std::string(bytes);
  std::string out;
  // GBK needs at most 3 UTF-8 bytes for 2 input bytes; ASCII 1 for 1.
  std::string buf(bytes.size() * 2 + 16, '\0');
  char* in = const_cast<char*>(bytes.data());
  size_t inLeft = bytes.size();
  while (inLeft > 0) {
    char* dst = buf.data();
    size_t dstLeft = buf.size();
    const size_t r = ::iconv(cd.get(), &in, &inLeft, &dst, &dstLeft);
    const int err = errno;
    out.append(buf.data(), buf.size() - dstLeft);
    if (r != static_cast<size_t>(-1)) break;
    if (err == E2BIG) continue;
    if (err != EILSEQ && err != EINVAL) return std::string(bytes);
    // An invalid sequence, or one cut off at the end: one replacement
    // character for its first byte, then go on with the next byte.
    appendUtf8(out, kReplacement);
    ++in;
    --inLeft;
  }
  return untilZero(std::move(out));
}

#endif

}  // namespace

std::string utf16LEToString(std::string_view bytes) {
  std::vector<char16_t> units;
  units.reserve(bytes.size() / 2);
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    units.push_back(static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) | (static_cast<uint8_t>(bytes[i + 1]) << 8)));
  }
  return unitsToUtf8(units);
}

std::string gbkToUtf8(std::string_view bytes) {
  if (bytes.empty()) return {};
  return convertGbk(bytes);
}

}  // namespace velora
