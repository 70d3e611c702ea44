// Installed drivers (PowerShell, then wmic), driver package folders and
// their installation with pnputil: the runs each step makes and how the
// tools' answers, in UTF-8, UTF-16 and code page 936, are read.
#include <gtest/gtest.h>

#include "tests/unit/platform/windows/installer_fixture.h"

namespace velora {
namespace {

using namespace std::chrono_literals;
using testing::exited;
using testing::ExpectedRun;
using testing::notStarted;
using testing::powerShellRun;
using testing::timedOut;
using testing::utf16WithBom;

const std::string kDriverListScript =
    "(Get-WmiObject Win32_PrinterDriver -ErrorAction SilentlyContinue).Name -join '||'";
const ExpectedRun kPowerShellList = powerShellRun(kDriverListScript, 15s);
const ExpectedRun kWmicList{"wmic", {"path", "Win32_PrinterDriver", "get", "name"}, 20s};

// "佳能 LBP2900 打印机,3,Windows x64" in code page 936.
constexpr std::string_view kCanonGbk = "\xbc\xd1\xc4\xdc LBP2900 \xb4\xf2\xd3\xa1\xbb\xfa,3,Windows x64";
// "驱动程序包已成功添加。"
constexpr std::string_view kAddedGbk =
    "\xc7\xfd\xb6\xaf\xb3\xcc\xd0\xf2\xb0\xfc\xd2\xd1\xb3\xc9\xb9\xa6\xcc\xed\xbc\xd3\xa1\xa3";
// "添加驱动程序包失败：拒绝访问。"
constexpr std::string_view kDeniedGbk =
    "\xcc\xed\xbc\xd3\xc7\xfd\xb6\xaf\xb3\xcc\xd0\xf2\xb0\xfc\xca\xa7\xb0\xdc\xa3\xba\xbe\xdc\xbe\xf8\xb7\xc3\xce\xca"
    "\xa1\xa3";
// "系统中已存在该驱动程序包。"
constexpr std::string_view kPresentGbk =
    "\xcf\xb5\xcd\xb3\xd6\xd0\xd2\xd1\xb4\xe6\xd4\xda\xb8\xc3\xc7\xfd\xb6\xaf\xb3\xcc\xd0\xf2\xb0\xfc\xa1\xa3";

struct Driver {
  std::string name;
  int version;
  friend bool operator==(const Driver&, const Driver&) = default;
};

std::vector<Driver> plain(const std::vector<PrinterDriver>& drivers) {
  std::vector<Driver> out;
  for (const auto& d : drivers) out.push_back({d.name, d.version});
  return out;
}

class InstalledDriversTest : public ::testing::Test, public testing::InstallerFixture {};

TEST_F(InstalledDriversTest, PowerShellListingIsParsedAndWmicIsNotAsked) {
  replies.push_back(exited(0,
                           "\xEF\xBB\xBF"
                           "HP LaserJet 1020,3,Windows x64||HP LaserJet 1020,3,Windows NT x86||"
                           "Brother, Inc. MFC-7860,4,Windows x64|| ||Microsoft Print To PDF,4,Windows x64\r\n"));
  auto drivers = installer.installedDrivers();
  ASSERT_TRUE(drivers.has_value());
  EXPECT_EQ(
      plain(*drivers),
      (std::vector<Driver>{{"HP LaserJet 1020", 3}, {"Brother, Inc. MFC-7860", 4}, {"Microsoft Print To PDF", 4}}));
  EXPECT_EQ(runs(), (std::vector<ExpectedRun>{kPowerShellList}));
}

TEST_F(InstalledDriversTest, WmicIsAskedWhenPowerShellGivesNoDriver) {
  struct Case {
    const char* what;
    ProcessResult powerShell;
    ProcessResult wmic;
    std::vector<Driver> drivers;
  } cases[] = {
      {"PowerShell failed, wmic in UTF-16",
       exited(1, "Get-WmiObject : 拒绝访问"),
       exited(0, utf16WithBom("Name                          \r\r\nHP LaserJet 1020,3,Windows x64  \r\r\n\r\r\n")),
       {{"HP LaserJet 1020", 3}}},
      {"PowerShell silent, wmic in GBK",
       exited(0, ""),
       exited(0, "Name  \r\r\n" + std::string(kCanonGbk) + "\r\r\nKyocera,x,y\r\r\n"),
       {{"佳能 LBP2900 打印机", 3}, {"Kyocera", 0}}},
      {"PowerShell only blanks, wmic plain",
       exited(0, "\xEF\xBB\xBF  \r\n"),
       exited(0, "name\r\nGeneric / Text Only\r\n"),
       {{"Generic / Text Only", 0}}},
      {"PowerShell timed out", timedOut(), exited(0, "Name\nA,3,Windows x64\n"), {{"A", 3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    processes.runs.clear();
    replies = {c.powerShell, c.wmic};
    auto drivers = installer.installedDrivers();
    ASSERT_TRUE(drivers.has_value());
    EXPECT_EQ(plain(*drivers), c.drivers);
    EXPECT_EQ(runs(), (std::vector<ExpectedRun>{kPowerShellList, kWmicList}));
  }
}

TEST_F(InstalledDriversTest, NativeToolsOfA32BitProcessOn64BitWindows) {
  files.makeWow64();
  replies = {exited(1), exited(0, "Name\r\nA,3,Windows x64\r\n")};
  ASSERT_TRUE(installer.installedDrivers().has_value());
  ASSERT_EQ(processes.runs.size(), 2u);
  EXPECT_EQ(processes.runs[0].program, "C:\\Windows\\Sysnative\\WindowsPowerShell\\v1.0\\powershell.exe");
  EXPECT_EQ(processes.runs[1].program, "C:\\Windows\\Sysnative\\wbem\\wmic.exe");
}

TEST_F(InstalledDriversTest, NoDriverIsAnEmptyListAndNoAnswerIsAnError) {
  replies = {exited(0, ""), exited(0, "Name\r\n\r\n")};
  auto none = installer.installedDrivers();
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  replies = {exited(0, ""), notStarted("无法启动 wmic")};
  auto psOnly = installer.installedDrivers();
  ASSERT_TRUE(psOnly.has_value()) << "PowerShell answered: there is no driver";
  EXPECT_TRUE(psOnly->empty());

  replies = {timedOut(), exited(2, "ERROR:\r\nDescription = Invalid class")};
  auto unreadable = installer.installedDrivers();
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().message(), "读取已安装的打印驱动失败：PowerShell 命令超时（15s）；wmic exit status 2");
}

// ---- driver packages ----------------------------------------------------------

const std::string kPackage = std::string(VELORA_SOURCE_DIR) + "/tests/fixtures/install/package";

class DriverPackageTest : public ::testing::Test, public testing::InstallerFixture {
 protected:
  DriverPackage packageOf(std::vector<std::string> paths) {
    DriverPackage p;
    p.folder = "C:\\drv";
    p.files = std::move(paths);
    return p;
  }
};

TEST_F(DriverPackageTest, AFolderListsItsInfFilesAndModels) {
  files.folders.insert(asciiLower(kPackage));
  auto package = installer.readDriverPackage(kPackage);
  ASSERT_TRUE(package.has_value());
  EXPECT_EQ(package->folder, kPackage);
  EXPECT_EQ(package->files, (std::vector<std::string>{kPackage + "/velora-laser.inf", kPackage + "/velora-net.inf",
                                                      kPackage + "/zh/VELORA-CN.INF"}))
      << "the PPD file is no Windows driver file";
  EXPECT_EQ(package->models,
            (std::vector<std::string>{"Velora LaserJet 100", "Velora LaserJet 200", "维洛拉 黑白激光打印机 300"}));
  EXPECT_TRUE(processes.runs.empty());
}

TEST_F(DriverPackageTest, AMissingFolderIsRefused) {
  auto package = installer.readDriverPackage("D:\\驱动\\HP");
  ASSERT_FALSE(package.has_value());
  EXPECT_EQ(package.error().message(), "驱动目录不存在：D:\\驱动\\HP");
  EXPECT_TRUE(package.error().is(ErrorKind::NotFound));
}

TEST_F(DriverPackageTest, EachInfFileIsAddedAndInstalledWithPnputil) {
  files.makeWow64();
  const DriverInstallResult r =
      installer.installDriverPackage(packageOf({"C:\\drv\\a.inf", "C:\\drv\\x64\\打印机 驱动.INF"}));
  EXPECT_EQ(r.installed, 2);
  EXPECT_EQ(r.failed, 0);
  EXPECT_TRUE(r.messages.empty());
  const std::string pnputil = "C:\\Windows\\Sysnative\\pnputil.exe";
  EXPECT_EQ(runs(), (std::vector<ExpectedRun>{
                        {pnputil, {"/add-driver", "C:\\drv\\a.inf", "/install"}, 120s},
                        {pnputil, {"/add-driver", "C:\\drv\\x64\\打印机 驱动.INF", "/install"}, 120s},
                    }));
}

TEST_F(DriverPackageTest, PnputilOutputDecidesWhetherAFileWasInstalled) {
  struct Case {
    const char* what;
    std::string output;
    std::string message;  // empty: installed
  } cases[] = {
      {"Chinese success in GBK", "\r\n" + std::string(kAddedGbk) + "\r\n", ""},
      {"success inside a longer sentence", "Microsoft PnP 工具\r\n驱动程序包已成功添加并安装。", ""},
      {"English success in UTF-16", utf16WithBom("Driver package added successfully.\r\n"), ""},
      {"already in the store, GBK", std::string(kPresentGbk), ""},
      {"no marker at all", "Microsoft PnP Utility\r\n\r\nProcessing inf :            a.inf\r\n", ""},
      {"English failure", "Adding the driver package failed : Access is denied.\r\n",
       "a.inf: Adding the driver package failed : Access is denied."},
      {"Chinese failure in GBK", std::string(kDeniedGbk) + "\r\n", "a.inf: 添加驱动程序包失败：拒绝访问。"},
      {"Failed in any letter case", "Total attempted: 1\r\nNumber FAILED: 1",
       "a.inf: Total attempted: 1\r\nNumber FAILED: 1"},
      {"success outweighs failure", "Failed once, then added successfully", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    replies = {exited(0, c.output)};
    const DriverInstallResult r = installer.installDriverPackage(packageOf({"C:\\drv\\a.inf"}));
    EXPECT_EQ(r.installed, c.message.empty() ? 1 : 0);
    EXPECT_EQ(r.failed, c.message.empty() ? 0 : 1);
    EXPECT_EQ(r.messages, c.message.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.message});
  }
}

TEST_F(DriverPackageTest, TheOlderFormIsTriedWhenTheFirstRunFails) {
  replies = {exited(1, "Invalid switch /add-driver"), exited(0, "Driver package added successfully.")};
  DriverInstallResult r = installer.installDriverPackage(packageOf({"C:\\drv\\a.inf"}));
  EXPECT_EQ(r.installed, 1);
  EXPECT_EQ(runs(), (std::vector<ExpectedRun>{{"pnputil", {"/add-driver", "C:\\drv\\a.inf", "/install"}, 120s},
                                              {"pnputil", {"-a", "C:\\drv\\a.inf"}, 120s}}));

  processes.runs.clear();
  replies = {timedOut(), exited(0, std::string(kDeniedGbk))};
  r = installer.installDriverPackage(packageOf({"C:\\drv\\a.inf"}));
  EXPECT_EQ(r.failed, 1) << "the older form's output is classified too";
  EXPECT_EQ(r.messages, (std::vector<std::string>{"a.inf: 添加驱动程序包失败：拒绝访问。"}));
}

TEST_F(DriverPackageTest, WhenBothFormsFailTheFirstTextThereIsExplains) {
  struct Case {
    const char* what;
    ProcessResult first, second;
    std::string message;
  } cases[] = {
      {"first output", exited(5, "  " + std::string(kDeniedGbk) + "  "), exited(1, "Unknown switch -a"),
       "a.inf: 添加驱动程序包失败：拒绝访问。"},
      {"second output", exited(5, "\r\n"), exited(1, utf16WithBom("Unknown switch -a\r\n")),
       "a.inf: Unknown switch -a"},
      {"second error", notStarted("无法启动 pnputil"), timedOut(), "a.inf: 命令超时（2m0s）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    replies = {c.first, c.second};
    const DriverInstallResult r = installer.installDriverPackage(packageOf({"C:\\drv\\a.inf"}));
    EXPECT_EQ(r.installed, 0);
    EXPECT_EQ(r.failed, 1);
    EXPECT_EQ(r.messages, (std::vector<std::string>{c.message}));
  }
}

TEST_F(DriverPackageTest, AFailedFileIsNamedAndTheNextOneIsTried) {
  const std::string longText = "Failed: " + std::string(300, 'x');
  replies = {exited(0, std::string(kAddedGbk)), exited(0, longText), exited(0, "")};
  const DriverInstallResult r =
      installer.installDriverPackage(packageOf({"C:\\drv\\1.inf", "C:\\drv/sub\\2.inf", "C:\\drv\\3.inf"}));
  EXPECT_EQ(r.installed, 2);
  EXPECT_EQ(r.failed, 1);
  EXPECT_EQ(r.messages, (std::vector<std::string>{"2.inf: " + longText.substr(0, 200) + "..."}));
  EXPECT_EQ(processes.runs.size(), 3u);
}

TEST_F(DriverPackageTest, ARelativePathStartingWithADashIsNoOption) {
  (void)installer.installDriverPackage(packageOf({"-drv\\a.inf"}));
  ASSERT_EQ(processes.runs.size(), 1u);
  EXPECT_EQ(processes.runs[0].args, (std::vector<std::string>{"/add-driver", ".\\-drv\\a.inf", "/install"}));
}

}  // namespace
}  // namespace velora
