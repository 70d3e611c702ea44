// A Host double: the machine facts a test wants, no system calls.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "os/host.h"

namespace velora::testing {

class FakeHost : public Host {
 public:
  std::string machineId = "test-machine";
  std::vector<std::string> addresses = {"127.0.0.1", "::1", "192.168.1.5"};
  std::string primaryIP = "192.168.1.5";
  std::string exeDir = "/nonexistent";
  std::vector<std::string> names = {"testpc", "testpc.local"};

  std::string machineID() override { return machineId; }
  Result<std::vector<std::string>> interfaceAddresses() override { return addresses; }
  std::string localIP() override { return primaryIP; }
  std::string networkType() override { return primaryIP.empty() ? "unknown" : "ethernet"; }
  Result<std::string> executableDir() override { return exeDir; }
  bool isElevated() override { return false; }
  std::string osText() override { return "Test OS"; }
  std::vector<std::string> hostNames() override { return names; }
};

}  // namespace velora::testing
