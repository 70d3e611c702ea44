#include "core/install/recognition.h"

#include <algorithm>

#include "core/install/port_name.h"
#include "core/util/strings.h"

namespace velora {
namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

std::string_view withoutBom(std::string_view s) {
  if (s.starts_with(kUtf8Bom)) s.remove_prefix(kUtf8Bom.size());
  return s;
}

}  // namespace

void InstalledVeloraPrinter::toJson(JsonWriter& w) const {
  w.beginObject();
  w.field("id", ID);
  w.field("name", Name);
  w.field("model", Model);
  if (!Driver.empty()) w.field("driver", Driver);
  if (!PrintProcessor.empty()) w.field("printProcessor", PrintProcessor);
  if (!Datatype.empty()) w.field("datatype", Datatype);
  w.field("nodeIP", NodeIP);
  w.field("port", Port);
  w.endObject();
}

std::vector<LocalPrinterPort> parseInstalledPrinterListing(std::string_view text) {
  std::vector<LocalPrinterPort> out;
  for (const auto& rawLine : split(withoutBom(text), "\n")) {
    const std::string_view line = trimSpace(withoutBom(rawLine));
    if (line.empty()) continue;
    const auto pieces = split(line, "||");
    if (pieces.size() < 3) continue;
    LocalPrinterPort p{trimmed(pieces[0]), trimmed(pieces[1]), trimmed(pieces[2])};
    if (p.name.empty()) continue;
    out.push_back(std::move(p));
  }
  return out;
}

bool isInstalledVeloraPortName(std::string_view portName) {
  return portName.size() >= 3 && asciiLower(portName.substr(0, 3)) == "ip_";
}

InstalledVeloraPrinter installedVeloraPrinterFrom(const LocalPrinterPort& printer) {
  const InstallPortTarget target = parseInstallPortName(printer.portName);
  InstalledVeloraPrinter r;
  r.ID = printer.name;
  r.Name = printer.name;
  r.Model = printer.driver;
  r.Driver = printer.driver;
  r.NodeIP = target.nodeIP;
  r.Port = target.port;
  return r;
}

std::vector<InstalledVeloraPrinter> recognizeInstalledPrinters(const std::vector<LocalPrinterPort>& printers) {
  std::vector<InstalledVeloraPrinter> out;
  for (const auto& p : printers) {
    if (!p.name.empty() && isInstalledVeloraPortName(p.portName)) out.push_back(installedVeloraPrinterFrom(p));
  }
  return out;
}

bool installedAt(const std::vector<InstalledVeloraPrinter>& list, std::string_view ip, int port) {
  const int want = rawPortOrDefault(port);
  return std::any_of(list.begin(), list.end(), [&](const InstalledVeloraPrinter& r) {
    return equalFold(r.NodeIP, ip) && rawPortOrDefault(r.Port) == want;
  });
}

bool installedVeloraNameExists(const std::vector<InstalledVeloraPrinter>& list, std::string_view name) {
  const std::string_view want = trimSpace(name);
  return std::any_of(list.begin(), list.end(),
                     [want](const InstalledVeloraPrinter& r) { return equalFold(r.Name, want); });
}

}  // namespace velora
