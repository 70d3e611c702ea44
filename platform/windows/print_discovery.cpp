// Discovery: the printers of this PC, their drivers, ports and Standard
// TCP/IP port addresses, and the default printer. Every call asks Windows
// afresh; only enumeration, the default printer and setting it report
// errors, every other look-up turns a failure into empty text.
#include <utility>

#include "core/util/format.h"
#include "core/util/strings.h"
#include "core/util/textcodec.h"
#include "platform/windows/windows_errors.h"
#include "platform/windows/windows_print_system.h"

namespace velora {
namespace {

constexpr uint32_t kLocalAndConnections = win32::kPrinterEnumLocal | win32::kPrinterEnumConnections;

std::string subkey(const char* parent, const std::string& name) { return std::string(parent) + "\\" + name; }

}  // namespace

std::optional<std::string> registryText(const win32::RegistryValue& value) {
  if (value.type != win32::kRegSz && value.type != win32::kRegExpandSz) return std::nullopt;
  return utf16LEToString(value.data);
}

std::map<std::string, std::string> parsePrinterDriverLines(std::string_view output) {
  std::map<std::string, std::string> drivers;
  for (const auto& raw : split(trimSpace(output), "\n")) {
    const std::string_view line = trimSpace(raw);
    if (line.empty()) continue;
    const size_t cut = line.find("||");
    if (cut == std::string_view::npos) continue;
    std::string name = trimmed(line.substr(0, cut));
    std::string driver = trimmed(line.substr(cut + 2));
    if (name.empty() || driver.empty()) continue;
    drivers[std::move(name)] = std::move(driver);
  }
  return drivers;
}

std::string wmiPrinterDriversScript() {
  return "Get-WmiObject -Class Win32_Printer -ErrorAction SilentlyContinue | "
         "ForEach-Object { $_.Name + '||' + $_.DriverName }";
}

Result<std::vector<std::string>> WindowsPrintSystem::enumPrinters() {
  const uint32_t needed = w_.spool.printers1Size(kLocalAndConnections);
  if (needed == 0) return std::vector<std::string>{};
  auto records = w_.spool.printers1(kLocalAndConnections, needed);
  if (!records) return fail(withWindowsCode(records.error()));
  std::vector<std::string> names;
  names.reserve(records->size());
  for (auto& name : *records) {
    if (name) names.push_back(std::move(*name));
  }
  return names;
}

Result<std::vector<LocalPrinterDetail>> WindowsPrintSystem::enumPrintersDetail() {
  auto names = enumPrinters();
  if (!names) return fail(names.error());
  // Asked once, before any printer: the spooler answers most printers, but
  // a printer whose driver it cannot name is looked up here without a
  // PowerShell run of its own.
  const auto wmi = wmiDriverNames();
  std::vector<LocalPrinterDetail> out;
  out.reserve(names->size());
  for (const auto& name : *names) {
    std::string model = spoolerDriverName(name).value_or("");
    if (model.empty()) model = registryDriverName(name);
    if (model.empty()) {
      if (auto it = wmi.find(name); it != wmi.end()) model = it->second;
    }
    out.push_back({name, std::move(model)});
  }
  return out;
}

WindowsPrintSystem::PrinterInfoRead WindowsPrintSystem::readPrinterInfo2(const std::string& printer) {
  PrinterInfoRead read;
  auto conn = openConnection(printer, std::nullopt);
  if (!conn) {
    read.error = withWindowsCode(conn.error());
    return read;
  }
  const uint32_t needed = (*conn)->printerInfo2Size();
  if (needed == 0) {
    read.stage = PrinterInfoRead::Stage::NoRecord;
    return read;
  }
  auto info = (*conn)->printerInfo2(needed);
  if (!info) {
    read.stage = PrinterInfoRead::Stage::ReadFailed;
    read.error = withWindowsCode(info.error());
    return read;
  }
  read.stage = PrinterInfoRead::Stage::Read;
  read.info = std::move(*info);
  return read;
}

Result<std::string> WindowsPrintSystem::spoolerDriverName(const std::string& printer) {
  PrinterInfoRead read = readPrinterInfo2(printer);
  switch (read.stage) {
    case PrinterInfoRead::Stage::Read:
      return std::move(read.info.driverName);
    case PrinterInfoRead::Stage::NoRecord:
      return fail("无法获取打印机信息");
    default:
      return fail(read.error);
  }
}

std::optional<std::string> WindowsPrintSystem::registryString(const std::string& key, const std::string& value) {
  auto k = w_.registry.openLocalMachine(key);
  if (!k) return std::nullopt;
  auto v = (*k)->value(value);
  if (!v) return std::nullopt;
  return registryText(*v);
}

std::string WindowsPrintSystem::registryDriverName(const std::string& printer) {
  return trimmed(registryString(subkey(kSpoolerPrintersKey, printer), "Printer Driver").value_or(""));
}

std::map<std::string, std::string> WindowsPrintSystem::wmiDriverNames() {
  const ToolRun run = tools_.runPowerShell(wmiPrinterDriversScript(), options_.wmiLimit);
  if (!run.ok()) return {};
  return parsePrinterDriverLines(toolOutputText(run.output));
}

std::string WindowsPrintSystem::printerPort(const std::string& printer) {
  PrinterInfoRead read = readPrinterInfo2(printer);
  if (read.stage != PrinterInfoRead::Stage::Read) return {};
  return std::move(read.info.portName);
}

std::string WindowsPrintSystem::tcpIpPortAddress(const std::string& portName) {
  if (portName.empty()) return {};
  auto key = w_.registry.openLocalMachine(subkey(kTcpIpPortsKey, portName));
  if (!key) return {};
  for (const char* name : {"IPAddress", "HostName"}) {
    auto v = (*key)->value(name);
    if (!v) continue;
    if (auto text = registryText(*v); text && !text->empty()) return *text;
  }
  return {};
}

bool WindowsPrintSystem::isVirtualDevice(const std::string&) { return false; }

Result<std::string> WindowsPrintSystem::defaultPrinter() {
  const win32::DefaultPrinterSize size = w_.spool.defaultPrinterSize();
  if (size.units == 0) return fail(sprintf("无默认打印机 (r=%d)", size.returned), ErrorKind::NotFound);
  auto name = w_.spool.defaultPrinter(size.units);
  if (!name) return fail(withWindowsCode(name.error()));
  return name;
}

Status WindowsPrintSystem::setDefaultPrinter(const std::string& printer) {
  const std::string name = trimmed(printer);
  if (name.empty()) return fail("打印机名称为空");
  if (!convertibleToWide(name)) return fail(notConvertibleToWide());
  if (auto st = w_.spool.setDefaultPrinter(name); !st) {
    return fail(errorf("设置默认打印机失败（错误码:%d）: %w", st.error().code(), st.error()));
  }
  return {};
}

}  // namespace velora
