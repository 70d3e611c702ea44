#include "platform/windows/windows_errors.h"

#include "core/util/format.h"

namespace velora {

Error withWindowsCode(const Error& e) {
  if (e.code() == 0) return e;
  return Error(sprintf("%s（错误码 %d）", e.message(), e.code()), e.kind(), e.code()).withCause(e);
}

bool convertibleToWide(std::string_view text) { return text.find('\0') == std::string_view::npos; }

Error notConvertibleToWide() { return Error("文本中含有零字符，无法传给系统"); }

}  // namespace velora
