// Names the installation makes and reads back: the port name of an address
// and RAW port and its reverse, the default printer name and the characters
// a printer name may not hold.
#include <gtest/gtest.h>

#include <string>

#include "core/install/port_name.h"
#include "core/install/printer_names.h"

namespace velora {
namespace {

TEST(InstallPortName, OmitsTheDefaultRawPort) {
  const std::tuple<const char*, int, const char*> cases[] = {
      {"192.168.1.20", 9100, "IP_192.168.1.20"},
      {"192.168.1.20", 0, "IP_192.168.1.20"},
      {"192.168.1.20", -5, "IP_192.168.1.20"},
      {"192.168.1.20", 9101, "IP_192.168.1.20_9101"},
      {"192.168.1.20", 1, "IP_192.168.1.20_1"},
      {"printserver", 65535, "IP_printserver_65535"},
  };
  for (const auto& [ip, port, want] : cases) EXPECT_EQ(installPortName(ip, port), want) << ip << " " << port;
}

TEST(ParseInstallPortName, ReadsAddressAndPortBack) {
  const std::tuple<const char*, const char*, int> cases[] = {
      {"IP_192.168.1.20", "192.168.1.20", 9100},
      {"IP_192.168.1.20_9101", "192.168.1.20", 9101},
      {"IP_192.168.1.20_x", "192.168.1.20", 9100},
      {"IP_192.168.1.20_0", "192.168.1.20", 9100},
      {"IP_192.168.1.20_-3", "192.168.1.20", 9100},
      {"IP_192.168.1.20_9101_2", "192.168.1.20", 9100},
      {"IP_192.168.1.20_", "192.168.1.20", 9100},
      {"ip_192.168.1.20_9101", "ip", 9100},
      {"IP_", "", 9100},
      {"USB001", "USB001", 9100},
  };
  for (const auto& [name, ip, port] : cases) {
    const InstallPortTarget got = parseInstallPortName(name);
    EXPECT_EQ(got.nodeIP, ip) << name;
    EXPECT_EQ(got.port, port) << name;
  }
}

TEST(ParseInstallPortName, IsTheReverseOfTheRule) {
  for (const int port : {1, 515, 9100, 9101, 20000, 65535}) {
    const InstallPortTarget back = parseInstallPortName(installPortName("10.0.0.7", port));
    EXPECT_EQ(back.nodeIP, "10.0.0.7");
    EXPECT_EQ(back.port, port);
  }
}

TEST(InstallRawPort, MapsZeroToTheDefaultAndRefusesTooLargePorts) {
  EXPECT_EQ(installRawPort(0).value(), 9100);
  EXPECT_EQ(installRawPort(-1).value(), 9100);
  EXPECT_EQ(installRawPort(9101).value(), 9101);
  EXPECT_EQ(installRawPort(65535).value(), 65535);
  auto tooLarge = installRawPort(65536);
  ASSERT_FALSE(tooLarge);
  EXPECT_EQ(tooLarge.error().message(), "RAW 端口必须是 1~65535 的数字");
}

TEST(DefaultInstallPrinterName, JoinsAddressAndPortWithDashes) {
  EXPECT_EQ(defaultInstallPrinterName("192.168.1.20", 9100), "Velora-192-168-1-20-9100");
  EXPECT_EQ(defaultInstallPrinterName("192.168.1.20", 0), "Velora-192-168-1-20-9100");
  EXPECT_EQ(defaultInstallPrinterName("10.0.0.7", 9105), "Velora-10-0-0-7-9105");
}

TEST(CheckInstallPrinterName, RefusesTheNineCharactersAndControlCharacters) {
  const std::string nine = "打印机名称不能包含 \\ / : * ? \" < > | 这些字符";
  for (const char c : std::string("\\/:*?\"<>|")) {
    const std::string name = std::string("Velora") + c + "Printer";
    EXPECT_TRUE(hasForbiddenPrinterNameChar(name)) << name;
    auto st = checkInstallPrinterName(name);
    ASSERT_FALSE(st) << name;
    EXPECT_EQ(st.error().message(), nine);
  }
  for (const std::string& name : {std::string("a\0b", 3), std::string("a\tb"), std::string("a\nb")}) {
    auto st = checkInstallPrinterName(name);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "打印机名称不能包含控制字符");
  }
  for (const char* name : {"Velora-192-168-1-20-9100", "财务室 打印机 (Velora打印)", "-p 'x'; $(rm) `y`", "a,b.c_d#e%f"}) {
    EXPECT_FALSE(hasForbiddenPrinterNameChar(name)) << name;
    EXPECT_TRUE(checkInstallPrinterName(name)) << name;
  }
}

}  // namespace
}  // namespace velora
