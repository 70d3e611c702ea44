// Discovery and classification on crafted PRINTER_INFO rows and registry
// contents: names, drivers from the three sources, ports, Standard TCP/IP
// port addresses and the default printer.
#include <gtest/gtest.h>

#include "core/printing/classify.h"
#include "tests/unit/platform/windows/windows_fixture.h"

namespace velora {
namespace {

using namespace std::chrono_literals;
using testing::exited;
using testing::FakePrinter;
using testing::printerOnPort;
using testing::regDword;
using testing::regSz;

constexpr uint32_t kLocalAndConnections = 6;

class DiscoveryTest : public ::testing::Test, public testing::WindowsFixture {
 protected:
  void driverKey(const std::string& printer, win32::RegistryValue v) {
    registry.key(std::string(kSpoolerPrintersKey) + "\\" + printer).values["Printer Driver"] = std::move(v);
  }
  void wmiAnswers(std::string output) {
    processes.answer = [output](const testing::Run&) { return exited(0, output); };
  }
};

TEST_F(DiscoveryTest, ListsLocalPrintersAndConnectionsInSpoolerOrder) {
  FakePrinter nullName;
  nullName.nullName = true;
  spool.printers = {printerOnPort("Zebra", "USB001"), nullName, printerOnPort("\\\\PC\\财务", "\\\\PC\\财务"),
                    printerOnPort("A", "LPT1:")};
  auto names = ps.enumPrinters();
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(*names, (std::vector<std::string>{"Zebra", "\\\\PC\\财务", "A"}));
  EXPECT_EQ(trace.front(), "EnumPrintersW size flags=" + std::to_string(kLocalAndConnections) + " level=1");
}

TEST_F(DiscoveryTest, NoPrintersIsAnEmptyListWithoutASecondCall) {
  auto names = ps.enumPrinters();
  ASSERT_TRUE(names.has_value());
  EXPECT_TRUE(names->empty());
  EXPECT_EQ(count("EnumPrintersW read"), 0u);
  auto detail = ps.enumPrintersDetail();
  ASSERT_TRUE(detail.has_value());
  EXPECT_TRUE(detail->empty());
}

TEST_F(DiscoveryTest, AFailedEnumerationCarriesTheWindowsCodeAndText) {
  spool.printers = {printerOnPort("A", "LPT1:")};
  spool.enumError = testing::rpcUnavailable();
  auto names = ps.enumPrinters();
  ASSERT_FALSE(names.has_value());
  EXPECT_EQ(names.error().message(), "RPC 服务器不可用。（错误码 1722）");
  EXPECT_EQ(names.error().code(), 1722);
}

TEST_F(DiscoveryTest, DriverComesFromTheSpoolerThenTheRegistryThenWmi) {
  spool.printers = {printerOnPort("Spooled", "USB001", "HP Universal Printing PCL 6"),
                    printerOnPort("Keyed", "USB002"), printerOnPort("WrongType", "USB003"),
                    printerOnPort("Wmi", "USB004"), printerOnPort("Nothing", "USB005"),
                    printerOnPort("Gone", "USB006")};
  spool.printers[5].openError = testing::invalidPrinterName();
  driverKey("Keyed", regSz("  Canon iR-ADV C3525 UFR II \t"));
  driverKey("WrongType", regDword(7));
  driverKey("Spooled", regSz("never read"));
  wmiAnswers("\xEF\xBB\xBFKeyed||Not this one\r\nWrongType||Brother HL-2260\r\nwmi||other case\r\nWmi||Kyocera "
             "ECOSYS\r\n\r\nGone||From WMI\r\n");

  auto detail = ps.enumPrintersDetail();
  ASSERT_TRUE(detail.has_value());
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& d : *detail) got.emplace_back(d.name, d.model);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"Spooled", "HP Universal Printing PCL 6"},
                     {"Keyed", "Canon iR-ADV C3525 UFR II"},
                     {"WrongType", "Brother HL-2260"},
                     {"Wmi", "Kyocera ECOSYS"},
                     {"Nothing", ""},
                     {"Gone", "From WMI"},
                 }));
  EXPECT_TRUE(allClosed());
}

TEST_F(DiscoveryTest, EveryDetailListingRunsOneWmiQueryFirst) {
  spool.printers = {printerOnPort("A", "USB001", "Driver A"), printerOnPort("B", "USB002", "Driver B")};
  (void)ps.enumPrintersDetail();
  ASSERT_EQ(processes.runs.size(), 1u);
  EXPECT_EQ(testing::scriptOf(processes.runs[0]),
            std::string(kPowerShellUtf8Prefix) +
                "Get-WmiObject -Class Win32_Printer -ErrorAction SilentlyContinue | "
                "ForEach-Object { $_.Name + '||' + $_.DriverName }");
  const auto first = std::find(trace.begin(), trace.end(), "run powershell");
  const auto firstOpen = std::find_if(trace.begin(), trace.end(), [](const std::string& l) {
    return startsWith(l, "OpenPrinterW");
  });
  EXPECT_LT(first, firstOpen);
}

TEST_F(DiscoveryTest, AFailedWmiQueryLeavesTheDriverEmpty) {
  spool.printers = {printerOnPort("A", "USB001")};
  processes.answer = [](const testing::Run&) { return exited(1, "A||Driver"); };
  auto detail = ps.enumPrintersDetail();
  ASSERT_TRUE(detail.has_value());
  EXPECT_EQ((*detail)[0].model, "");
}

TEST(PrinterDriverLines, SplitAtTheFirstMarkAndSkipHalves) {
  const auto m = parsePrinterDriverLines(
      "  A||Driver A \n B || Driver||B\n||nameless\nnodriver||\nno mark\n\n A||Later A\n中文||驱动 一\n");
  EXPECT_EQ(m, (std::map<std::string, std::string>{
                   {"A", "Later A"}, {"B", "Driver||B"}, {"中文", "驱动 一"}}));
}

TEST(RegistryText, OnlyStringTypesCountAndEndAtTheirNul) {
  struct Case {
    win32::RegistryValue value;
    std::optional<std::string> text;
  } cases[] = {
      {regSz("HP LaserJet"), "HP LaserJet"},
      {{win32::kRegExpandSz, testing::utf16LE("%SystemRoot%\\spool")}, "%SystemRoot%\\spool"},
      {{win32::kRegSz, testing::utf16LE("no terminator", false)}, "no terminator"},
      {{win32::kRegSz, testing::utf16LE("cut") + testing::utf16LE("after nul")}, "cut"},
      {{win32::kRegSz, testing::utf16LE("odd", false) + "x"}, "odd"},
      {{win32::kRegSz, ""}, ""},
      {{win32::kRegSz, testing::utf16LE("打印机 🖨")}, "打印机 🖨"},
      {regDword(1), std::nullopt},
      {{win32::kRegBinary, "\x01\x02"}, std::nullopt},
      {{win32::kRegMultiSz, testing::utf16LE("a") + testing::utf16LE("b") + std::string(2, '\0')}, std::nullopt},
      {{win32::kRegNone, ""}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(registryText(c.value), c.text);
}

TEST_F(DiscoveryTest, PortsClassifyPrintersAsTheSpoolerReportsThem) {
  struct Case {
    std::string port;
    bool tcpIp;
    bool shared;
  } cases[] = {
      {"IP_10.0.0.5", true, false}, {"10.0.0.5", true, false},   {"010.000.000.005", true, false},
      {"USB001", false, false},     {"10.0.0", false, false},    {"\\\\PC\\Printer", false, true},
      {"LPT1:", false, false},      {"", false, false},
  };
  for (const auto& c : cases) {
    spool.printers = {printerOnPort("P", c.port)};
    EXPECT_EQ(ps.printerPort("P"), c.port);
    EXPECT_EQ(IsTcpIpNetworkPrinter(ps, "P"), c.tcpIp) << c.port;
    EXPECT_EQ(IsNetworkSharedPrinter(ps, "P"), c.shared) << c.port;
  }
  EXPECT_TRUE(allClosed());
}

TEST_F(DiscoveryTest, APortThatCannotBeReadIsEmpty) {
  spool.printers = {printerOnPort("NoRecord", "USB001"), printerOnPort("ReadFails", "USB002"),
                    printerOnPort("Closed", "USB003")};
  spool.printers[0].info.reset();
  spool.printers[1].infoError = testing::accessDenied();
  spool.printers[2].openError = testing::accessDenied();
  for (const char* name : {"NoRecord", "ReadFails", "Closed", "Missing"}) EXPECT_EQ(ps.printerPort(name), "") << name;
  EXPECT_EQ(count("GetPrinterW read level=2 NoRecord"), 0u);
  EXPECT_TRUE(allClosed());
}

TEST_F(DiscoveryTest, EveryLookUpOpensWithoutDefaultsAndClosesAgain) {
  spool.printers = {printerOnPort("P", "USB001", "D")};
  (void)ps.printerPort("P");
  EXPECT_EQ(trace, (testing::Trace{"OpenPrinterW P access=none", "GetPrinterW size level=2 P",
                                   "GetPrinterW read level=2 P bytes=512", "ClosePrinter P"}));
}

TEST_F(DiscoveryTest, TcpIpPortAddressIsTheIpAddressElseTheHostName) {
  const std::string ports = kTcpIpPortsKey;
  registry.key(ports + "\\IP_192.168.1.50").values["IPAddress"] = regSz("192.168.1.50");
  registry.key(ports + "\\IP_byname").values["IPAddress"] = regSz("");
  registry.key(ports + "\\IP_byname").values["HostName"] = regSz("printer.office.lan");
  registry.key(ports + "\\IP_wrongtype").values["IPAddress"] = regDword(0xC0A80132);
  registry.key(ports + "\\IP_wrongtype").values["HostName"] = regSz("fallback.lan");
  registry.key(ports + "\\IP_empty");
  EXPECT_EQ(ps.tcpIpPortAddress("IP_192.168.1.50"), "192.168.1.50");
  EXPECT_EQ(ps.tcpIpPortAddress("IP_byname"), "printer.office.lan");
  EXPECT_EQ(ps.tcpIpPortAddress("IP_wrongtype"), "fallback.lan");
  EXPECT_EQ(ps.tcpIpPortAddress("IP_empty"), "");
  EXPECT_EQ(ps.tcpIpPortAddress("IP_unknown"), "");
  trace.clear();
  EXPECT_EQ(ps.tcpIpPortAddress(""), "");
  EXPECT_TRUE(trace.empty());
  EXPECT_TRUE(allClosed());
}

TEST_F(DiscoveryTest, DefaultPrinter) {
  auto none = ps.defaultPrinter();
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "无默认打印机 (r=0)");

  spool.defaultName = "财务部 打印机";
  EXPECT_EQ(ps.defaultPrinter().value_or("?"), "财务部 打印机");

  spool.defaultReadError = testing::winError(122, "传递给系统调用的数据区域太小。");
  EXPECT_EQ(ps.defaultPrinter().error().message(), "传递给系统调用的数据区域太小。（错误码 122）");
}

TEST_F(DiscoveryTest, SetDefaultPrinter) {
  auto blank = ps.setDefaultPrinter(" \t ");
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().message(), "打印机名称为空");
  EXPECT_FALSE(ps.setDefaultPrinter(std::string("a\0b", 3)).has_value());
  EXPECT_TRUE(trace.empty());

  ASSERT_TRUE(ps.setDefaultPrinter("  Office $x; 'y'  ").has_value());
  EXPECT_EQ(trace.back(), "SetDefaultPrinterW Office $x; 'y'");

  spool.setDefaultError = testing::invalidPrinterName();
  auto failed = ps.setDefaultPrinter("Nope");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "设置默认打印机失败（错误码:1801）: 打印机名无效。");
  ASSERT_NE(failed.error().cause(), nullptr);
  EXPECT_EQ(failed.error().cause()->code(), 1801);
}

TEST_F(DiscoveryTest, NoDeviceIsVirtualBeyondItsNames) {
  spool.printers = {printerOnPort("Microsoft Print to PDF", "PORTPROMPT:", "Microsoft Print To PDF")};
  EXPECT_FALSE(ps.isVirtualDevice("Microsoft Print to PDF"));
  EXPECT_TRUE(classifyPrinter(ps, "Microsoft Print to PDF", "Microsoft Print To PDF").isVirtual);
}

}  // namespace
}  // namespace velora
