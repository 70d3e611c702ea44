#include "core/install/printer_names.h"

#include "core/install/port_name.h"
#include "core/util/format.h"
#include "core/util/strings.h"

namespace velora {

std::string defaultInstallPrinterName(std::string_view ip, int port) {
  return sprintf("Velora-%s-%d", replaceAll(ip, ".", "-"), rawPortOrDefault(port));
}

bool hasForbiddenPrinterNameChar(std::string_view name) {
  return name.find_first_of(kForbiddenPrinterNameChars) != std::string_view::npos;
}

Status checkInstallPrinterName(std::string_view name) {
  if (hasForbiddenPrinterNameChar(name)) return fail("打印机名称不能包含 \\ / : * ? \" < > | 这些字符");
  for (const char c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return fail("打印机名称不能包含控制字符");
  }
  return {};
}

}  // namespace velora
