// Residual printer keys, their removal by script with the spooler stopped,
// and the complete deletion of a printer with its key and port.
#include <gtest/gtest.h>

#include "core/util/powershell.h"
#include "tests/unit/platform/windows/windows_fixture.h"

namespace velora {
namespace {

using namespace std::chrono_literals;
using testing::exited;
using testing::printerOnPort;
using testing::regSz;

// "删除打印机失败：找不到打印机。" in code page 936.
constexpr std::string_view kPrintUiGbk =
    "\xC9\xBE\xB3\xFD\xB4\xF2\xD3\xA1\xBB\xFA\xCA\xA7\xB0\xDC\xA3\xBA\xD5\xD2\xB2\xBB\xB5\xBD\xB4\xF2\xD3\xA1\xBB\xFA"
    "\xA1\xA3";

class ResidualTest : public ::testing::Test, public testing::WindowsFixture {
 protected:
  testing::FakeKey& parent() { return registry.key(kPrinterKeysParent); }
  void residualKey(const std::string& name, std::optional<std::string> port = {}) {
    parent().subkeys.push_back(name);
    auto& k = registry.key(std::string(kPrinterKeysParent) + "\\" + name);
    if (port) k.values["Port"] = regSz(*port);
  }
  std::vector<testing::Run> powerShellRuns() const {
    std::vector<testing::Run> out;
    for (const auto& r : processes.runs) {
      if (testing::isPowerShell(r)) out.push_back(r);
    }
    return out;
  }
};

TEST_F(ResidualTest, KeysWithoutAPrinterInAnyLetterCaseAreResidual) {
  spool.printers = {printerOnPort(" HP LaserJet 1020 ", "USB001"), printerOnPort("Office", "USB002")};
  residualKey("hp laserjet 1020", "USB001");
  residualKey("Old Printer", "IP_192.168.1.77");
  residualKey("   ");
  residualKey("OFFICE");
  residualKey("Gone$", std::nullopt);
  residualKey("O'Brien");
  registry.key(std::string(kPrinterKeysParent) + "\\O'Brien").values["Port"] = testing::regDword(3);

  auto found = ps.residualPrinters();
  ASSERT_TRUE(found.has_value());
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& r : *found) got.emplace_back(r.name, r.port);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"Old Printer", "IP_192.168.1.77"}, {"Gone$", ""}, {"O'Brien", ""}}));
  EXPECT_TRUE(allClosed());
}

TEST_F(ResidualTest, DetectionFailures) {
  auto noParent = ps.residualPrinters();
  ASSERT_TRUE(noParent.has_value());
  EXPECT_TRUE(noParent->empty());

  parent().subkeysError = testing::accessDenied();
  auto unreadable = ps.residualPrinters();
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().message(), "读取打印机注册表失败: 拒绝访问。（错误码 5）");

  spool.printers = {printerOnPort("A", "USB001")};
  spool.enumError = testing::rpcUnavailable();
  auto unlisted = ps.residualPrinters();
  ASSERT_FALSE(unlisted.has_value());
  EXPECT_EQ(unlisted.error().message(), "检测残留打印机失败: RPC 服务器不可用。（错误码 1722）");
  EXPECT_EQ(unlisted.error().cause()->code(), 1722);
}

TEST_F(ResidualTest, NothingResidualRunsNothing) {
  spool.printers = {printerOnPort("Office", "USB001")};
  residualKey("Office");
  auto cleaned = ps.cleanupResidual();
  ASSERT_TRUE(cleaned.has_value());
  EXPECT_TRUE(cleaned->empty());
  EXPECT_TRUE(processes.runs.empty());
}

TEST_F(ResidualTest, CleanupStopsTheSpoolerRemovesEachKeyLiterallyAndStartsIt) {
  residualKey("O'Brien");
  residualKey("HP/Office");
  auto cleaned = ps.cleanupResidual();
  ASSERT_TRUE(cleaned.has_value());
  EXPECT_EQ(*cleaned, (std::vector<std::string>{"O'Brien", "HP/Office"}));
  ASSERT_EQ(processes.runs.size(), 1u);
  const testing::Run& run = processes.runs[0];
  EXPECT_EQ(run.program, "powershell");
  EXPECT_EQ(run.args[0], "-NoProfile");
  EXPECT_EQ(run.limit, 120s);
  EXPECT_EQ(testing::scriptOf(run),
            std::string(kPowerShellUtf8Prefix) +
                "Stop-Service spooler -Force; Start-Sleep -Seconds 2; "
                "$regPath = 'HKLM:\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Print\\Printers'; "
                "$deleted = @(); "
                "$name = 'O''Brien'; "
                "if (Test-Path -LiteralPath ($regPath + '\\' + $name)) { Remove-Item -LiteralPath ($regPath + '\\' + "
                "$name) -Recurse -Force -ErrorAction SilentlyContinue; $deleted += $name }; "
                "$name = 'HP/Office'; "
                "if ($null -ne [Microsoft.Win32.Registry]::LocalMachine.OpenSubKey("
                "'SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Print\\Printers\\' + $name)) { try { "
                "[Microsoft.Win32.Registry]::LocalMachine.DeleteSubKeyTree("
                "'SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Print\\Printers\\' + $name, $false) } catch { }; "
                "$deleted += $name }; "
                "Start-Service spooler; Start-Sleep -Seconds 2; "
                "if ($deleted.Count -gt 0) { Write-Output ($deleted -join '||') }");
}

TEST_F(ResidualTest, NamesEnterTheScriptOnlyAsLiterals) {
  const std::vector<std::string> names = {"$(Stop-Computer)", "x'; Remove-Item HKLM:/SOFTWARE -Recurse; '",
                                          "a;b|c", "财务部 打印机", "-Force", "\xE2\x80\x99; calc; \xE2\x80\x98",
                                          "[wild]*?"};
  for (const auto& n : names) residualKey(n);
  ASSERT_TRUE(ps.cleanupResidual().has_value());
  std::string script = testing::scriptOf(processes.runs.at(0));
  for (const auto& n : names) {
    const std::string lit = powerShellLiteral(n);
    const size_t at = script.find(lit);
    ASSERT_NE(at, std::string::npos) << n;
    script.erase(at, lit.size());
  }
  // With the literals gone, nothing of any name is left in the script.
  for (const char* piece : {"Stop-Computer", "calc", "a;b", "财务", "wild", "HKLM:/SOFTWARE -Recurse"}) {
    EXPECT_EQ(script.find(piece), std::string::npos) << piece;
  }
}

TEST_F(ResidualTest, CleanupFailureReportsTheRunAndItsOutput) {
  residualKey("Old");
  processes.answer = [](const testing::Run&) { return exited(1, "\xEF\xBB\xBFStop-Service : 拒绝访问"); };
  auto cleaned = ps.cleanupResidual();
  ASSERT_FALSE(cleaned.has_value());
  EXPECT_EQ(cleaned.error().message(), "清理残留打印机失败: exit status 1（输出：Stop-Service : 拒绝访问）");
}

TEST(RegistryKeyNames, WhatTheRegistryProviderTakesLiterally) {
  struct Case {
    std::string name;
    bool plain;
  } cases[] = {{"HP LaserJet", true}, {"O'Brien [2]*", true}, {"财务部", true}, {"HP/Office", false},
               {"..", false},         {".", false},            {"a\\b", false}, {"", false}};
  for (const auto& c : cases) EXPECT_EQ(isPlainRegistryKeyName(c.name), c.plain) << c.name;
}

TEST_F(ResidualTest, DeletingThePrinterKeepsAPortAnotherPrinterUses) {
  spool.printers = {printerOnPort("Front", "IP_192.168.1.50"), printerOnPort("Back", "ip_192.168.1.50")};
  ASSERT_TRUE(ps.deletePrinterWithResidue("Front").has_value());
  EXPECT_EQ(spool.printers.size(), 1u);
  EXPECT_EQ(count("OpenPrinterW Front access=0xF000C"), 1u);
  EXPECT_EQ(count("DeletePrinter Front"), 1u);
  EXPECT_EQ(count("DeletePortW"), 0u);
  EXPECT_EQ(sleeps, (std::vector<std::chrono::milliseconds>{800ms}));
  EXPECT_TRUE(allClosed());
}

TEST_F(ResidualTest, DeletingTheLastPrinterOnAStandardTcpIpPortRemovesThePort) {
  spool.printers = {printerOnPort("Front", "IP_192.168.1.50"), printerOnPort("Other", "USB001")};
  spool.deletePortErrors["IP_192.168.1.50"] = testing::accessDenied();  // ignored
  ASSERT_TRUE(ps.deletePrinterWithResidue("Front").has_value());
  EXPECT_EQ(trace.back(), "DeletePortW IP_192.168.1.50");
}

TEST_F(ResidualTest, OtherPortsAreNeverRemoved) {
  spool.printers = {printerOnPort("Usb", "USB001")};
  ASSERT_TRUE(ps.deletePrinterWithResidue("Usb").has_value());
  EXPECT_EQ(count("DeletePortW"), 0u);
}

TEST_F(ResidualTest, TheKeyScriptRunsAfterTheDeletionWithTheNameQuoted) {
  spool.printers = {printerOnPort("O'Brien $x", "USB001")};
  ASSERT_TRUE(ps.deletePrinterWithResidue("O'Brien $x").has_value());
  const auto runs = powerShellRuns();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(testing::scriptOf(runs[0]),
            std::string(kPowerShellUtf8Prefix) +
                "$regPath = 'HKLM:\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Print\\Printers'; "
                "$name = 'O''Brien $x'; "
                "if (Test-Path -LiteralPath ($regPath + '\\' + $name)) { Stop-Service spooler -Force; "
                "Start-Sleep -Seconds 2; Remove-Item -LiteralPath ($regPath + '\\' + $name) -Recurse -Force "
                "-ErrorAction SilentlyContinue; Start-Service spooler; Start-Sleep -Seconds 2; "
                "Write-Output 'CLEANED_REGISTRY' } else { Write-Output 'NO_RESIDUAL' }");
  const auto deleted = std::find(trace.begin(), trace.end(), "DeletePrinter O'Brien $x");
  const auto script = std::find(trace.begin(), trace.end(), "run powershell");
  EXPECT_LT(deleted, script);
}

TEST_F(ResidualTest, APrinterTheSpoolerRefusesIsDeletedThroughPrintUi) {
  spool.printers = {printerOnPort("-Locked \"A\"", "USB001")};
  spool.printers[0].deleteError = testing::accessDenied();
  files.makeWow64();
  ASSERT_TRUE(ps.deletePrinterWithResidue("-Locked \"A\"").has_value());
  ASSERT_GE(processes.runs.size(), 1u);
  EXPECT_EQ(processes.runs[0].program, "C:\\Windows\\Sysnative\\rundll32.exe");
  EXPECT_EQ(processes.runs[0].args,
            (std::vector<std::string>{"printui.dll,PrintUIEntry", "/dl", "/n", "-Locked \"A\"", "/q"}));
}

TEST_F(ResidualTest, DeletionFailures) {
  spool.printers = {printerOnPort("Locked", "USB001")};
  spool.printers[0].deleteError = testing::accessDenied();
  processes.answer = [](const testing::Run& r) {
    return r.program == "rundll32" ? exited(1, std::string(kPrintUiGbk) + "\r\n") : exited(0);
  };
  auto refused = ps.deletePrinterWithResidue("Locked");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "删除打印机失败: exit status 1（输出：删除打印机失败：找不到打印机。）");
  EXPECT_TRUE(powerShellRuns().empty());

  spool.printers[0].deleteError.reset();
  processes.answer = [](const testing::Run&) { return testing::timedOut(); };
  auto hung = ps.deletePrinterWithResidue("Locked");
  ASSERT_FALSE(hung.has_value());
  EXPECT_EQ(hung.error().message(), "删除打印机失败: 命令超时（2m0s）（输出：）");
}

TEST_F(ResidualTest, ANameThatCannotBeAPrinterKeyNeverReachesAScript) {
  spool.printers = {printerOnPort("\\\\PC\\Shared", "\\\\PC\\Shared")};
  ASSERT_TRUE(ps.deletePrinterWithResidue("\\\\PC\\Shared").has_value());
  EXPECT_TRUE(powerShellRuns().empty());
}

}  // namespace
}  // namespace velora
